#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/av_audio.h"
#include "platform/av_audio_samples.h"

using av_audio::ReadFrames;
using av_audio::SameFormat;
using av_audio::WriteFrames;

namespace {

// Frames converted per step, which bounds the scratch buffers.
constexpr uint32_t kChunkFrames = 1024;

// Error codes set in NSError::code.
constexpr int kFormatMismatch = 1;
constexpr int kResamplerFailed = 2;

}  // namespace

struct AVAudioConverterState {
  soxr_t resampler = nullptr;  // null when the rates are equal
  // Input taken from the block and not yet converted, from frame offset on.
  // Between calls it is always our own copy.
  std::shared_ptr<AVAudioPCMBuffer> pending;
  uint32_t offset = 0;
  bool owned = false;
  std::vector<float> in;    // interleaved input channels, for the resampler
  std::vector<float> out;   // interleaved input channels, from the resampler
  std::vector<double> exact;  // interleaved input channels, equal rates

  uint32_t left() const { return pending ? pending->frameLength() - offset : 0; }
};

std::shared_ptr<AVAudioConverter> AVAudioConverter::initFromFormat(
    std::shared_ptr<AVAudioFormat> from, std::shared_ptr<AVAudioFormat> to) {
  if (!from || !to) return nullptr;
  const uint32_t inChannels = from->channelCount();
  if (from->commonFormat() == AVAudioOtherFormat || inChannels > 2) return nullptr;
  if (to->commonFormat() != AVAudioPCMFormatInt16 && to->commonFormat() != AVAudioPCMFormatFloat32)
    return nullptr;
  // Mono may be spread over two channels; nothing is mixed down.
  if (to->channelCount() != 2 && to->channelCount() != inChannels) return nullptr;
  if (to->channelCount() < inChannels) return nullptr;

  std::unique_ptr<AVAudioConverterState> state(new AVAudioConverterState());
  if (from->sampleRate() != to->sampleRate()) {
    // Float in and out: the sample types on either side are ours to convert,
    // with the same rounding as at equal rates.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    state->resampler = soxr_create(from->sampleRate(), to->sampleRate(), inChannels, &error, &io,
                                   &quality, &runtime);
    if (error || !state->resampler) {
      soxr_delete(state->resampler);
      return nullptr;
    }
    state->in.resize(size_t(kChunkFrames) * inChannels);
    state->out.resize(size_t(kChunkFrames) * inChannels);
  } else {
    state->exact.resize(size_t(kChunkFrames) * inChannels);
  }

  std::shared_ptr<AVAudioConverter> result(new AVAudioConverter());
  result->from_ = std::move(from);
  result->to_ = std::move(to);
  result->state_ = state.release();
  return result;
}

AVAudioConverter::~AVAudioConverter() {
  if (state_) soxr_delete(state_->resampler);
  delete state_;
}

namespace {

void Fail(std::optional<NSError>* outError, int code, std::string description) {
  if (outError) *outError = NSError{code, std::move(description)};
}

// Keeps what is left of the block's buffer in memory of our own: the block
// may reuse or free its memory once the call returns.
bool KeepRest(AVAudioConverterState& s, const std::shared_ptr<AVAudioFormat>& format) {
  const uint32_t left = s.left();
  if (left == 0) {
    s.pending.reset();
    s.offset = 0;
    s.owned = false;
    return true;
  }
  if (s.owned) return true;
  std::shared_ptr<AVAudioPCMBuffer> copy = AVAudioPCMBuffer::initWithPCMFormat(format, left);
  if (!copy) {
    s.pending.reset();  // never left pointing into the block's memory
    s.offset = 0;
    return false;
  }
  const AudioBufferList* from = s.pending->audioBufferList();
  const AudioBufferList* to = copy->audioBufferList();
  const size_t bytesPerFrame = format->bytesPerFrame();
  for (uint32_t i = 0; i < from->mNumberBuffers; ++i)
    std::memcpy(to->mBuffers[i].mData,
                static_cast<const uint8_t*>(from->mBuffers[i].mData) + s.offset * bytesPerFrame,
                left * bytesPerFrame);
  copy->setFrameLength(left);
  s.pending = std::move(copy);
  s.offset = 0;
  s.owned = true;
  return true;
}

}  // namespace

AVAudioConverterOutputStatus AVAudioConverter::convertToBuffer(
    AVAudioPCMBuffer& output, std::optional<NSError>* outError,
    const AVAudioConverterInputBlock& block) {
  AVAudioConverterState& s = *state_;
  if (!SameFormat(*output.format(), *to_)) {
    output.setFrameLength(0);
    Fail(outError, kFormatMismatch, "output buffer format differs from the converter's");
    return AVAudioConverterOutputStatus_Error;
  }

  const uint32_t capacity = output.frameCapacity();
  const uint32_t channels = from_->channelCount();
  const double ratio = to_->sampleRate() / from_->sampleRate();
  uint32_t produced = 0;
  bool drained = false;  // the block has nothing more for this call
  bool ended = false;    // it said so with EndOfStream
  const char* failure = nullptr;
  int failureCode = 0;

  while (produced < capacity && !failure) {
    if (s.left() == 0) {
      if (drained) break;
      if (s.resampler) {
        // Output the resampler holds from an earlier, fuller call comes first.
        size_t done = 0;
        soxr_error_t error = soxr_process(s.resampler, s.in.data(), 0, nullptr, s.out.data(),
                                          std::min(capacity - produced, kChunkFrames), &done);
        if (error) {
          failure = error;
          failureCode = kResamplerFailed;
          break;
        }
        WriteFrames(s.out.data(), channels, uint32_t(done), output, produced);
        produced += uint32_t(done);
        if (done > 0) continue;
      }
      AVAudioConverterInputStatus status = AVAudioConverterInputStatus_NoDataNow;
      const uint32_t wanted =
          uint32_t(std::min(std::ceil((capacity - produced) / ratio), double(UINT32_MAX)));
      std::shared_ptr<AVAudioPCMBuffer> next = block(wanted, &status);
      if (status != AVAudioConverterInputStatus_HaveData || !next) {
        drained = true;
        ended = status == AVAudioConverterInputStatus_EndOfStream;
        break;
      }
      if (!next->format() || !SameFormat(*next->format(), *from_)) {
        failure = "input buffer format differs from the converter's";
        failureCode = kFormatMismatch;
        break;
      }
      // An empty buffer ends the pulling, so a block that keeps returning
      // one cannot hold the call for ever.
      if (next->frameLength() == 0) {
        drained = true;
        break;
      }
      s.pending = std::move(next);
      s.offset = 0;
      s.owned = false;
      continue;
    }

    if (!s.resampler) {
      const uint32_t n = std::min({s.left(), capacity - produced, kChunkFrames});
      ReadFrames(*s.pending, s.offset, n, s.exact.data());
      WriteFrames(s.exact.data(), channels, n, output, produced);
      s.offset += n;
      produced += n;
      continue;
    }

    const uint32_t n = std::min(s.left(), kChunkFrames);
    ReadFrames(*s.pending, s.offset, n, s.in.data());
    size_t used = 0;
    size_t done = 0;
    // Never a null input: that would flush the resampler and end the stream.
    soxr_error_t error = soxr_process(s.resampler, s.in.data(), n, &used, s.out.data(),
                                      std::min(capacity - produced, kChunkFrames), &done);
    if (error) {
      failure = error;
      failureCode = kResamplerFailed;
      break;
    }
    WriteFrames(s.out.data(), channels, uint32_t(done), output, produced);
    s.offset += uint32_t(used);
    produced += uint32_t(done);
  }

  output.setFrameLength(produced);
  if (!KeepRest(s, from_) && !failure) {
    failure = "no memory to keep the unconverted input";
    failureCode = kResamplerFailed;
  }
  if (failure) {
    Fail(outError, failureCode, failure);
    return AVAudioConverterOutputStatus_Error;
  }
  if (produced == capacity) return AVAudioConverterOutputStatus_HaveData;
  if (ended) return produced > 0 ? AVAudioConverterOutputStatus_HaveData
                                 : AVAudioConverterOutputStatus_EndOfStream;
  return AVAudioConverterOutputStatus_InputRanDry;
}
