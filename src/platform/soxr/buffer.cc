// SPDX-License-Identifier: MIT
#include <cstdlib>

#include "platform/av_audio.h"

// Builds PCM buffers over one block of interleaved samples. A buffer made from a list borrows the
// caller's memory, which must outlive its use, while one made from a capacity allocates zeroed
// memory that is given back with free, the partner of calloc. Both paths set the same data
// pointers.
void AVAudioPCMBuffer::Free::operator()(void* memory) const { std::free(memory); }

AVAudioPCMBuffer::~AVAudioPCMBuffer() = default;

void AVAudioPCMBuffer::point(void* data) {
  int16_ = static_cast<int16_t*>(data);
  float_ = static_cast<float*>(data);
}

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::initWithPCMFormat(
    std::shared_ptr<AVAudioFormat> format, const AudioBufferList* list) {
  if (!format || !list || list->mNumberBuffers != 1) return nullptr;
  const AudioBuffer& b = list->mBuffers[0];
  if (b.mNumberChannels != format->channelCount() || (!b.mData && b.mDataByteSize > 0))
    return nullptr;
  std::shared_ptr<AVAudioPCMBuffer> result(new AVAudioPCMBuffer());
  result->format_ = std::move(format);
  result->point(b.mData);
  // A trailing partial frame is dropped: 1026 bytes at 4 bytes a frame give 256 frames. format has
  // been moved from by now, hence result->format_.
  result->frameCapacity_ = result->frameLength_ = b.mDataByteSize / result->format_->bytesPerFrame();
  return result;
}

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::initWithPCMFormat(
    std::shared_ptr<AVAudioFormat> format, uint32_t frameCapacity) {
  if (!format || frameCapacity == 0) return nullptr;
  // As a list would describe it: no more than 32 bits of bytes.
  const uint64_t bytes = uint64_t(frameCapacity) * format->bytesPerFrame();
  // At 8 bytes a frame, 536870911 frames (4294967288 bytes) pass and one more is refused.
  if (bytes > UINT32_MAX) return nullptr;
  std::shared_ptr<AVAudioPCMBuffer> result(new AVAudioPCMBuffer());
  result->owned_.reset(std::calloc(1, size_t(bytes)));
  if (!result->owned_) return nullptr;
  result->format_ = std::move(format);
  result->point(result->owned_.get());
  result->frameCapacity_ = frameCapacity;
  return result;
}
