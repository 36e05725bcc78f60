// SPDX-License-Identifier: MIT
#include <cstddef>
#include <cstdlib>

#include "platform/av_audio.h"

void AVAudioPCMBuffer::Free::operator()(void* memory) const { std::free(memory); }

AVAudioPCMBuffer::~AVAudioPCMBuffer() = default;

bool AVAudioPCMBuffer::describe(uint32_t count, uint32_t channelsPerBuffer) {
  const size_t listBytes = offsetof(AudioBufferList, mBuffers) + size_t(count) * sizeof(AudioBuffer);
  list_.reset(static_cast<AudioBufferList*>(
      std::calloc(1, listBytes < sizeof(AudioBufferList) ? sizeof(AudioBufferList) : listBytes)));
  channels_.reset(std::calloc(count, sizeof(void*)));
  if (!list_ || !channels_) return false;
  list_->mNumberBuffers = count;
  for (uint32_t i = 0; i < count; ++i) list_->mBuffers[i].mNumberChannels = channelsPerBuffer;
  return true;
}

// The pointer array holds pointers of the sample type, so that each typed
// accessor hands out an array of its own type.
void AVAudioPCMBuffer::point(uint32_t index, void* data) {
  list_->mBuffers[index].mData = data;
  switch (format_->commonFormat()) {
    case AVAudioPCMFormatInt16:
      static_cast<int16_t**>(channels_.get())[index] = static_cast<int16_t*>(data);
      break;
    case AVAudioPCMFormatInt32:
      static_cast<int32_t**>(channels_.get())[index] = static_cast<int32_t*>(data);
      break;
    case AVAudioPCMFormatFloat32:
      static_cast<float**>(channels_.get())[index] = static_cast<float*>(data);
      break;
    default:
      static_cast<void**>(channels_.get())[index] = data;
      break;
  }
}

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::initWithPCMFormat(
    std::shared_ptr<AVAudioFormat> format, const AudioBufferList* list) {
  if (!format || !list) return nullptr;
  const bool interleaved = format->isInterleaved();
  const uint32_t count = interleaved ? 1 : format->channelCount();
  const uint32_t channelsPerBuffer = interleaved ? format->channelCount() : 1;
  if (list->mNumberBuffers != count) return nullptr;

  const uint32_t bytesPerFrame = format->bytesPerFrame();
  uint32_t frames = UINT32_MAX;
  for (uint32_t i = 0; i < count; ++i) {
    const AudioBuffer& b = list->mBuffers[i];
    if (b.mNumberChannels != channelsPerBuffer) return nullptr;
    if (!b.mData && b.mDataByteSize > 0) return nullptr;
    const uint32_t held = b.mDataByteSize / bytesPerFrame;
    if (held < frames) frames = held;
  }

  std::shared_ptr<AVAudioPCMBuffer> result(new AVAudioPCMBuffer());
  result->format_ = std::move(format);
  if (!result->describe(count, channelsPerBuffer)) return nullptr;
  for (uint32_t i = 0; i < count; ++i) result->point(i, list->mBuffers[i].mData);
  result->frameCapacity_ = frames;
  result->setFrameLength(frames);
  return result;
}

std::shared_ptr<AVAudioPCMBuffer> AVAudioPCMBuffer::initWithPCMFormat(
    std::shared_ptr<AVAudioFormat> format, uint32_t frameCapacity) {
  if (!format || frameCapacity == 0) return nullptr;
  const bool interleaved = format->isInterleaved();
  const uint32_t count = interleaved ? 1 : format->channelCount();
  const uint32_t channelsPerBuffer = interleaved ? format->channelCount() : 1;
  // mDataByteSize is 32-bit: a larger buffer could not be described.
  const uint64_t bytesPerBuffer = uint64_t(frameCapacity) * format->bytesPerFrame();
  if (bytesPerBuffer > UINT32_MAX) return nullptr;

  std::shared_ptr<AVAudioPCMBuffer> result(new AVAudioPCMBuffer());
  result->format_ = std::move(format);
  result->owned_.reset(static_cast<uint8_t*>(std::calloc(count, size_t(bytesPerBuffer))));
  if (!result->owned_) return nullptr;
  if (!result->describe(count, channelsPerBuffer)) return nullptr;
  for (uint32_t i = 0; i < count; ++i)
    result->point(i, result->owned_.get() + size_t(i) * bytesPerBuffer);
  result->frameCapacity_ = frameCapacity;
  result->setFrameLength(0);
  return result;
}

void AVAudioPCMBuffer::setFrameLength(uint32_t frames) {
  frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_;
  const uint32_t bytes = frameLength_ * format_->bytesPerFrame();
  for (uint32_t i = 0; i < list_->mNumberBuffers; ++i) list_->mBuffers[i].mDataByteSize = bytes;
}

int16_t* const* AVAudioPCMBuffer::int16ChannelData() const {
  if (format_->commonFormat() != AVAudioPCMFormatInt16) return nullptr;
  return static_cast<int16_t* const*>(channels_.get());
}

float* const* AVAudioPCMBuffer::floatChannelData() const {
  if (format_->commonFormat() != AVAudioPCMFormatFloat32) return nullptr;
  return static_cast<float* const*>(channels_.get());
}

int32_t* const* AVAudioPCMBuffer::int32ChannelData() const {
  if (format_->commonFormat() != AVAudioPCMFormatInt32) return nullptr;
  return static_cast<int32_t* const*>(channels_.get());
}

const AudioBufferList* AVAudioPCMBuffer::audioBufferList() const { return list_.get(); }
