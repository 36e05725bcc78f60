// SPDX-License-Identifier: MIT
#include <cmath>
#include <cstdint>

#include "platform/av_audio.h"

namespace {

// Describes interleaved PCM as a sample type, rate and channel count, and refuses what the audio
// code cannot read by returning null. Stream descriptions are first mapped to a sample type, then
// go through the same checks as direct requests, so the frame size is worked out in one place. A
// sample type without a known size counts as 0 bytes, which later makes the format invalid.
uint32_t bytesPerSample(AVAudioCommonFormat format) {
  switch (format) {
    case AVAudioPCMFormatInt16: return 2;
    case AVAudioPCMFormatFloat32: return 4;
    case AVAudioOtherFormat: break;
  }
  return 0;
}

}  // namespace

std::shared_ptr<AVAudioFormat> AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat format,
                                                                   double sampleRate,
                                                                   uint32_t channels,
                                                                   bool interleaved) {
  // The product is 64 bits wide so that it cannot wrap: 2^30 channels of 4 bytes make 2^32, which
  // is refused, not taken for 0. A result of 0 covers both no channels and an unknown sample type.
  const uint64_t bytesPerFrame = uint64_t(channels) * bytesPerSample(format);
  if (bytesPerFrame == 0 || bytesPerFrame > UINT32_MAX || !interleaved ||
      !std::isfinite(sampleRate) || sampleRate <= 0)
    return nullptr;
  std::shared_ptr<AVAudioFormat> result(new AVAudioFormat());
  result->commonFormat_ = format;
  result->sampleRate_ = sampleRate;
  result->channels_ = channels;
  result->bytesPerFrame_ = uint32_t(bytesPerFrame);
  return result;
}

std::shared_ptr<AVAudioFormat> AVAudioFormat::initWithStreamDescription(
    const AudioStreamBasicDescription& d) {
  if (d.mFormatID != kAudioFormatLinearPCM) return nullptr;
  // Any other flag (non-interleaved, big-endian, say) would change how the
  // samples read.
  AVAudioCommonFormat format = AVAudioOtherFormat;
  if (d.mFormatFlags == (kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked) &&
      d.mBitsPerChannel == 32)
    format = AVAudioPCMFormatFloat32;
  if (d.mFormatFlags == (kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked) &&
      d.mBitsPerChannel == 16)
    format = AVAudioPCMFormatInt16;
  // A description that matched neither pair above still has AVAudioOtherFormat and comes back null
  // here. Stereo float gives 8, which both byte sizes must equal.
  std::shared_ptr<AVAudioFormat> result =
      initWithCommonFormat(format, d.mSampleRate, d.mChannelsPerFrame, true);
  // The sizes must be the ones the sample type implies.
  if (!result || d.mFramesPerPacket != 1 || d.mBytesPerFrame != result->bytesPerFrame_ ||
      d.mBytesPerPacket != result->bytesPerFrame_)
    return nullptr;
  return result;
}
