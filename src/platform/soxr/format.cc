// SPDX-License-Identifier: MIT
#include <cmath>
#include <cstdint>

#include "platform/av_audio.h"
#include "platform/soxr/samples.h"

using av_audio::BytesPerSample;

std::shared_ptr<AVAudioFormat> AVAudioFormat::initWithCommonFormat(AVAudioCommonFormat format,
                                                                   double sampleRate,
                                                                   uint32_t channels,
                                                                   bool interleaved) {
  const uint32_t bytes = BytesPerSample(format);
  if (bytes == 0 || !std::isfinite(sampleRate) || sampleRate <= 0 || channels == 0)
    return nullptr;
  const uint64_t bytesPerFrame = uint64_t(interleaved ? channels : 1) * bytes;
  if (bytesPerFrame > UINT32_MAX) return nullptr;

  std::shared_ptr<AVAudioFormat> result(new AVAudioFormat());
  result->commonFormat_ = format;
  AudioStreamBasicDescription& d = result->description_;
  d.mSampleRate = sampleRate;
  d.mFormatID = kAudioFormatLinearPCM;
  const bool isFloat = format == AVAudioPCMFormatFloat32 || format == AVAudioPCMFormatFloat64;
  d.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) |
                   kAudioFormatFlagIsPacked |
                   (interleaved ? 0 : kAudioFormatFlagIsNonInterleaved);
  d.mBytesPerPacket = uint32_t(bytesPerFrame);
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = uint32_t(bytesPerFrame);
  d.mChannelsPerFrame = channels;
  d.mBitsPerChannel = bytes * 8;
  d.mReserved = 0;
  return result;
}

std::shared_ptr<AVAudioFormat> AVAudioFormat::initWithStreamDescription(
    const AudioStreamBasicDescription& d) {
  constexpr uint32_t kKnownFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsSignedInteger |
                                   kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved;
  if (d.mFormatID != kAudioFormatLinearPCM) return nullptr;
  // Any other flag (big-endian, say) would change how the samples read.
  if ((d.mFormatFlags & ~kKnownFlags) != 0) return nullptr;
  if (!(d.mFormatFlags & kAudioFormatFlagIsPacked)) return nullptr;

  const bool isFloat = d.mFormatFlags & kAudioFormatFlagIsFloat;
  const bool isInteger = d.mFormatFlags & kAudioFormatFlagIsSignedInteger;
  AVAudioCommonFormat format = AVAudioOtherFormat;
  if (isFloat && !isInteger && d.mBitsPerChannel == 32) format = AVAudioPCMFormatFloat32;
  if (isFloat && !isInteger && d.mBitsPerChannel == 64) format = AVAudioPCMFormatFloat64;
  if (isInteger && !isFloat && d.mBitsPerChannel == 16) format = AVAudioPCMFormatInt16;
  if (isInteger && !isFloat && d.mBitsPerChannel == 32) format = AVAudioPCMFormatInt32;
  if (format == AVAudioOtherFormat) return nullptr;

  const bool interleaved = !(d.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
  std::shared_ptr<AVAudioFormat> result =
      initWithCommonFormat(format, d.mSampleRate, d.mChannelsPerFrame, interleaved);
  if (!result) return nullptr;
  // The sizes must be the ones the sample type and layout imply.
  const AudioStreamBasicDescription& built = result->description_;
  if (d.mFramesPerPacket != 1 || d.mBytesPerFrame != built.mBytesPerFrame ||
      d.mBytesPerPacket != built.mBytesPerPacket)
    return nullptr;
  return result;
}
