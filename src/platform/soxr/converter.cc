// SPDX-License-Identifier: MIT
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/av_audio.h"
#include "platform/soxr/samples.h"

namespace {

constexpr uint32_t kChannels = 2;
// Frames handed to the resampler at a time, and taken from it at a time.
constexpr uint32_t kInChunkFrames = 2048;
constexpr uint32_t kOutChunkFrames = 4096;

// Error codes set in NSError::code.
constexpr int kFormatMismatch = 1;
constexpr int kResamplerFailed = 2;

bool SameFormat(const AVAudioFormat& a, const AVAudioFormat& b) {
  return a.commonFormat() == b.commonFormat() && a.sampleRate() == b.sampleRate() &&
         a.channelCount() == b.channelCount();
}

}  // namespace

struct AVAudioConverterState {
  soxr_t resampler = nullptr;  // null when the rates are equal
  // At equal rates, frames taken and not yet delivered, interleaved. The
  // resampler keeps what it has not given out itself, and makes output only
  // as it is asked for it.
  std::vector<float> backlog;
  // Past this many frames kept a full output buffer no longer takes input;
  // see takeMore.
  uint32_t backlogLimit = 0;
  // Resampler scratch, one run of frames per channel: channel c of in at
  // in[c * kInChunkFrames], of out at out[c * kOutChunkFrames].
  std::vector<float> in;
  std::vector<float> out;

  // Frames kept for later calls: with a resampler, what it still owes for
  // the input it has taken, its filter's delay included.
  uint32_t keptFrames() const {
    if (resampler) return uint32_t(std::clamp(soxr_delay(resampler), 0.0, double(UINT32_MAX)));
    return uint32_t(backlog.size() / kChannels);
  }
};

std::shared_ptr<AVAudioConverter> AVAudioConverter::initFromFormat(
    std::shared_ptr<AVAudioFormat> from, std::shared_ptr<AVAudioFormat> to) {
  if (!from || !to || from->commonFormat() != AVAudioPCMFormatFloat32 ||
      to->commonFormat() != AVAudioPCMFormatInt16 || from->channelCount() != kChannels ||
      to->channelCount() != kChannels)
    return nullptr;

  std::unique_ptr<AVAudioConverterState> state(new AVAudioConverterState());
  // A quarter of a second: far more than the resampler's largest burst of
  // output (under 1000 frames at 48 kHz), little enough to bound the delay.
  state->backlogLimit = uint32_t(std::min(to->sampleRate() / 4, 1e6)) + 1;
  if (from->sampleRate() != to->sampleRate()) {
    // Float in and out: the rounding to 16 bits is ours, the same as at
    // equal rates. One run per channel on both sides, because libsoxr's own
    // interleaving goes a sample at a time; ours is vector code and gives
    // the same samples.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    // High quality, linear phase, the passband ending at 85 % of the input's
    // band (the graph's own resampler cuts at 0.85 at its default quality):
    // libsoxr holds back about 10 ms at 44100 -> 48000 where its default
    // 91.3 % holds back 21 ms, a burst's wait for the next cycles. Still
    // flat to 18.7 kHz, images 137 dB down, no dearer. The variable-rate
    // engine holds back 5 ms but costs ten times as much.
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    quality.passband_end = 0.85;
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    state->resampler = soxr_create(from->sampleRate(), to->sampleRate(), kChannels, &error, &io,
                                   &quality, &runtime);
    if (error || !state->resampler) {
      soxr_delete(state->resampler);
      return nullptr;
    }
    state->in.resize(size_t(kInChunkFrames) * kChannels);
    state->out.resize(size_t(kOutChunkFrames) * kChannels);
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

int16_t* FrameAt(AVAudioPCMBuffer& output, uint32_t frame) {
  return output.int16ChannelData()[0] + size_t(frame) * kChannels;
}

// Hands count frames at equal rates on: straight into output from frame
// *produced on while nothing is kept back, and what does not fit (or all of
// it, behind what is kept) into the backlog. Either way the output sees the
// same frames in the same order.
void Emit(AVAudioConverterState& s, const float* frames, uint32_t count, AVAudioPCMBuffer& output,
          uint32_t* produced) {
  uint32_t direct = 0;
  if (s.backlog.empty()) {
    direct = std::min(count, output.frameCapacity() - *produced);
    av_audio::ToInt16(frames, size_t(direct) * kChannels, FrameAt(output, *produced));
    *produced += direct;
  }
  s.backlog.insert(s.backlog.end(), frames + size_t(direct) * kChannels,
                   frames + size_t(count) * kChannels);
}

// Gives the resampler count frames of in (one run per channel), then takes
// from it as much output as it can make, up to the room left in output. A
// count of 0 only takes output.
soxr_error_t Resample(AVAudioConverterState& s, const float* const* in, uint32_t count,
                      AVAudioPCMBuffer& output, uint32_t* produced) {
  // Without a count of frames used, libsoxr takes all the input whatever
  // the output room. A null input would end the stream: none is never null.
  const float* none[kChannels] = {s.in.data(), s.in.data()};
  const void* given = count ? static_cast<const void*>(in) : none;
  float* out[kChannels] = {s.out.data(), s.out.data() + kOutChunkFrames};
  for (;;) {
    const uint32_t room = std::min(output.frameCapacity() - *produced, kOutChunkFrames);
    size_t done = 0;
    soxr_error_t error = soxr_process(s.resampler, given, count, nullptr, out, room, &done);
    if (error) return error;
    av_audio::ToInt16Stereo(out[0], out[1], done, FrameAt(output, *produced));
    *produced += uint32_t(done);
    if (done < kOutChunkFrames) return nullptr;
    given = none;
    count = 0;
  }
}

// Takes all of buffer and hands on what it can. What is kept is a copy, so
// the buffer's memory is not needed afterwards.
soxr_error_t Take(AVAudioConverterState& s, const AVAudioPCMBuffer& buffer,
                  AVAudioPCMBuffer& output, uint32_t* produced) {
  const uint32_t frames = buffer.frameLength();
  const float* samples = buffer.floatChannelData()[0];
  if (!s.resampler) {
    Emit(s, samples, frames, output, produced);
    return nullptr;
  }
  for (uint32_t first = 0; first < frames;) {
    const uint32_t n = std::min(frames - first, kInChunkFrames);
    const float* in[kChannels] = {s.in.data(), s.in.data() + kInChunkFrames};
    av_audio::Deinterleave2(samples + size_t(first) * kChannels, n, s.in.data(),
                            s.in.data() + kInChunkFrames);
    if (soxr_error_t error = Resample(s, in, n, output, produced)) return error;
    first += n;
  }
  return nullptr;
}

// Moves kept frames into output from frame *produced on, and counts them
// in *produced.
soxr_error_t Deliver(AVAudioConverterState& s, AVAudioPCMBuffer& output, uint32_t* produced) {
  if (s.resampler) return Resample(s, nullptr, 0, output, produced);
  const uint32_t n = std::min(output.frameCapacity() - *produced, s.keptFrames());
  if (n == 0) return nullptr;
  av_audio::ToInt16(s.backlog.data(), size_t(n) * kChannels, FrameAt(output, *produced));
  s.backlog.erase(s.backlog.begin(), s.backlog.begin() + size_t(n) * kChannels);
  *produced += n;
  return nullptr;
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
  const double ratio = to_->sampleRate() / from_->sampleRate();
  uint32_t produced = 0;
  if (soxr_error_t error = Deliver(s, output, &produced)) {
    output.setFrameLength(produced);
    Fail(outError, kResamplerFailed, error);
    return AVAudioConverterOutputStatus_Error;
  }
  bool took = false;
  for (;;) {
    // The resampler's output comes in bursts larger than a cycle's share, so
    // what is kept can fill the output on its own. Input is still taken once
    // a call, below the limit: a caller that offers one buffer a call (as
    // the capture does) would otherwise lose it.
    const bool takeMore = produced < capacity || (!took && s.keptFrames() < s.backlogLimit);
    if (!takeMore) break;
    AVAudioConverterInputStatus status = AVAudioConverterInputStatus_NoDataNow;
    const uint32_t wanted =
        uint32_t(std::min(std::ceil((capacity - produced) / ratio), double(UINT32_MAX)));
    std::shared_ptr<AVAudioPCMBuffer> next = block(wanted, &status);
    if (status != AVAudioConverterInputStatus_HaveData || !next) break;
    if (!next->format() || !SameFormat(*next->format(), *from_)) {
      output.setFrameLength(produced);
      Fail(outError, kFormatMismatch, "input buffer format differs from the converter's");
      return AVAudioConverterOutputStatus_Error;
    }
    took = true;
    // An empty buffer ends the pulling, so a block that keeps returning one
    // cannot hold the call for ever.
    if (next->frameLength() == 0) break;
    soxr_error_t error = Take(s, *next, output, &produced);
    // Take hands on all the resampler can give; at equal rates frames kept
    // from earlier calls go first.
    if (!error && !s.resampler) error = Deliver(s, output, &produced);
    if (error) {
      output.setFrameLength(produced);
      Fail(outError, kResamplerFailed, error);
      return AVAudioConverterOutputStatus_Error;
    }
  }

  output.setFrameLength(produced);
  return produced == capacity ? AVAudioConverterOutputStatus_HaveData
                              : AVAudioConverterOutputStatus_InputRanDry;
}
