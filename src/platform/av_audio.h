// SPDX-License-Identifier: MIT
// AVFAudio stand-in: PCM formats, PCM buffers and a converter, as much of
// them as the capture uses: interleaved 32-bit float stereo (what every tap
// gives) in at any rate, interleaved 16-bit stereo out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core_audio.h"

enum AVAudioCommonFormat : int {
  AVAudioOtherFormat = 0,
  AVAudioPCMFormatFloat32 = 1,
  AVAudioPCMFormatInt16 = 3,
};

class AVAudioFormat {
 public:
  // Null for a format that is not Float32 or Int16, a layout that is not
  // interleaved, a rate that is not finite and positive, or no channels.
  static std::shared_ptr<AVAudioFormat> initWithCommonFormat(
      AVAudioCommonFormat format, double sampleRate, uint32_t channels,
      bool interleaved);
  // Null for a description that is not packed, interleaved, native-endian
  // linear PCM of 32-bit floats or 16-bit integers.
  static std::shared_ptr<AVAudioFormat> initWithStreamDescription(
      const AudioStreamBasicDescription& description);

  AVAudioCommonFormat commonFormat() const { return commonFormat_; }
  double sampleRate() const { return sampleRate_; }
  uint32_t channelCount() const { return channels_; }
  uint32_t bytesPerFrame() const { return bytesPerFrame_; }

 private:
  AVAudioCommonFormat commonFormat_ = AVAudioOtherFormat;
  double sampleRate_ = 0;
  uint32_t channels_ = 0;
  uint32_t bytesPerFrame_ = 0;
};

class AVAudioPCMBuffer {
 public:
  // A buffer over the memory of list, which stays the caller's: no copy is
  // made and nothing is freed. Null when the list is not one buffer of the
  // format's channels, or has bytes but no memory. frameLength is what the
  // buffer holds.
  static std::shared_ptr<AVAudioPCMBuffer> initWithPCMFormat(
      std::shared_ptr<AVAudioFormat> format, const AudioBufferList* bufferListNoCopy);
  // An empty, zeroed buffer with room for frameCapacity frames; null for a
  // capacity of 0 or one that cannot be allocated.
  static std::shared_ptr<AVAudioPCMBuffer> initWithPCMFormat(
      std::shared_ptr<AVAudioFormat> format, uint32_t frameCapacity);

  ~AVAudioPCMBuffer();
  AVAudioPCMBuffer(const AVAudioPCMBuffer&) = delete;
  AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer&) = delete;

  const std::shared_ptr<AVAudioFormat>& format() const { return format_; }
  uint32_t frameCapacity() const { return frameCapacity_; }
  uint32_t frameLength() const { return frameLength_; }
  // Clamped to frameCapacity.
  void setFrameLength(uint32_t frames) {
    frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_;
  }

  // A single pointer to all channels, frame after frame; null when the
  // format's samples are not of that type.
  int16_t* const* int16ChannelData() const {
    return format_->commonFormat() == AVAudioPCMFormatInt16 ? &int16_ : nullptr;
  }
  float* const* floatChannelData() const {
    return format_->commonFormat() == AVAudioPCMFormatFloat32 ? &float_ : nullptr;
  }

 private:
  AVAudioPCMBuffer() = default;
  void point(void* data);

  std::shared_ptr<AVAudioFormat> format_;
  uint32_t frameCapacity_ = 0;
  uint32_t frameLength_ = 0;
  int16_t* int16_ = nullptr;  // Int16 formats
  float* float_ = nullptr;    // Float32 formats
  // Storage of a buffer we allocated, from calloc so that a failed
  // allocation can return null: with exceptions off, a failing std::vector
  // would abort.
  struct Free {
    void operator()(void* memory) const;
  };
  std::unique_ptr<void, Free> owned_;
};

enum AVAudioConverterInputStatus : int64_t {
  AVAudioConverterInputStatus_HaveData = 0,
  AVAudioConverterInputStatus_NoDataNow = 1,
};

enum AVAudioConverterOutputStatus : int64_t {
  AVAudioConverterOutputStatus_HaveData = 0,
  AVAudioConverterOutputStatus_InputRanDry = 1,
  AVAudioConverterOutputStatus_Error = 3,
};

struct NSError {
  int code = 0;
  std::string description;
};

using AVAudioConverterInputBlock = std::function<std::shared_ptr<AVAudioPCMBuffer>(
    uint32_t inNumberOfPackets, AVAudioConverterInputStatus* outStatus)>;

struct AVAudioConverterState;

// Converts interleaved float stereo to interleaved 16-bit stereo, and the
// rate. State carries over from one call to the next, so a stream converted
// call by call has no seams.
class AVAudioConverter {
 public:
  // Null when there is no conversion between the two formats.
  static std::shared_ptr<AVAudioConverter> initFromFormat(
      std::shared_ptr<AVAudioFormat> from, std::shared_ptr<AVAudioFormat> to);
  ~AVAudioConverter();
  AVAudioConverter(const AVAudioConverter&) = delete;
  AVAudioConverter& operator=(const AVAudioConverter&) = delete;

  // Fills outputBuffer from the start, pulling input from block until the
  // buffer is full or the block has no data now; sets outputBuffer's
  // frameLength to the frames produced. On failure sets *outError.
  // Converted frames that do not fit are kept for the next call (copied: the
  // block's memory may be reused at once). Because the resampler gives its
  // output in bursts, a call takes one buffer from the block even when what
  // it kept fills the output, as long as it keeps less than a quarter of a
  // second; so it keeps at most that plus one buffer, and the resampler's
  // filter history.
  AVAudioConverterOutputStatus convertToBuffer(AVAudioPCMBuffer& outputBuffer,
                                               std::optional<NSError>* outError,
                                               const AVAudioConverterInputBlock& block);

 private:
  AVAudioConverter() = default;
  std::shared_ptr<AVAudioFormat> from_;
  std::shared_ptr<AVAudioFormat> to_;
  AVAudioConverterState* state_ = nullptr;
};
