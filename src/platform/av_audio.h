// SPDX-License-Identifier: MIT
// AVFAudio stand-in: PCM formats, PCM buffers and a stateful sample-format
// and sample-rate converter.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio.h"

enum AVAudioCommonFormat : int {
  AVAudioOtherFormat = 0,
  AVAudioPCMFormatFloat32 = 1,
  AVAudioPCMFormatFloat64 = 2,
  AVAudioPCMFormatInt16 = 3,
  AVAudioPCMFormatInt32 = 4,
};

class AVAudioFormat {
 public:
  // Null for a rate that is not finite and positive, no channels, or a common
  // format that is not PCM.
  static std::shared_ptr<AVAudioFormat> initWithCommonFormat(
      AVAudioCommonFormat format, double sampleRate, uint32_t channels,
      bool interleaved);
  // Null for a description that is not packed linear PCM of 16- or 32-bit
  // integers or 32- or 64-bit floats.
  static std::shared_ptr<AVAudioFormat> initWithStreamDescription(
      const AudioStreamBasicDescription& description);

  AVAudioCommonFormat commonFormat() const { return commonFormat_; }
  double sampleRate() const { return description_.mSampleRate; }
  uint32_t channelCount() const { return description_.mChannelsPerFrame; }
  bool isInterleaved() const {
    return !(description_.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
  }
  const AudioStreamBasicDescription& streamDescription() const { return description_; }
  // Bytes of one frame in one buffer: all channels when interleaved, one
  // channel otherwise.
  uint32_t bytesPerFrame() const { return description_.mBytesPerFrame; }

 private:
  AVAudioCommonFormat commonFormat_ = AVAudioOtherFormat;
  AudioStreamBasicDescription description_{};
};

class AVAudioPCMBuffer {
 public:
  // A buffer over the memory of list, which stays the caller's: no copy is
  // made and nothing is freed. Null when the list does not fit the format
  // (buffer count, channel counts, missing data). frameLength is what the
  // buffers hold.
  static std::shared_ptr<AVAudioPCMBuffer> initWithPCMFormat(
      std::shared_ptr<AVAudioFormat> format, const AudioBufferList* bufferListNoCopy);
  // An empty buffer with room for frameCapacity frames; null for a capacity
  // of 0 or one that cannot be allocated.
  static std::shared_ptr<AVAudioPCMBuffer> initWithPCMFormat(
      std::shared_ptr<AVAudioFormat> format, uint32_t frameCapacity);

  ~AVAudioPCMBuffer();
  AVAudioPCMBuffer(const AVAudioPCMBuffer&) = delete;
  AVAudioPCMBuffer& operator=(const AVAudioPCMBuffer&) = delete;

  const std::shared_ptr<AVAudioFormat>& format() const { return format_; }
  uint32_t frameCapacity() const { return frameCapacity_; }
  uint32_t frameLength() const { return frameLength_; }
  // Clamped to frameCapacity.
  void setFrameLength(uint32_t frames);

  // One pointer per buffer (for an interleaved format, a single pointer to
  // all channels frame after frame); null when the format's samples are not
  // of that type.
  int16_t* const* int16ChannelData() const;
  float* const* floatChannelData() const;
  int32_t* const* int32ChannelData() const;

  const AudioBufferList* audioBufferList() const;

 private:
  AVAudioPCMBuffer() = default;
  // Allocates the pointer array and the list for count buffers of
  // channelsPerBuffer channels each; false when the memory cannot be had.
  bool describe(uint32_t count, uint32_t channelsPerBuffer);
  void point(uint32_t index, void* data);

  std::shared_ptr<AVAudioFormat> format_;
  uint32_t frameCapacity_ = 0;
  uint32_t frameLength_ = 0;
  // Storage comes from calloc/malloc so that a failed allocation can return
  // null: with exceptions off, a failing std::vector would abort.
  struct Free {
    void operator()(void* memory) const;
  };
  std::unique_ptr<uint8_t, Free> owned_;  // storage of a buffer we allocated
  std::unique_ptr<void, Free> channels_;  // one pointer per buffer, of the sample type
  std::unique_ptr<AudioBufferList, Free> list_;  // describes the buffers
};

enum AVAudioConverterInputStatus : int64_t {
  AVAudioConverterInputStatus_HaveData = 0,
  AVAudioConverterInputStatus_NoDataNow = 1,
  AVAudioConverterInputStatus_EndOfStream = 2,
};

enum AVAudioConverterOutputStatus : int64_t {
  AVAudioConverterOutputStatus_HaveData = 0,
  AVAudioConverterOutputStatus_InputRanDry = 1,
  AVAudioConverterOutputStatus_EndOfStream = 2,
  AVAudioConverterOutputStatus_Error = 3,
};

struct NSError {
  int code = 0;
  std::string description;
};

using AVAudioConverterInputBlock = std::function<std::shared_ptr<AVAudioPCMBuffer>(
    uint32_t inNumberOfPackets, AVAudioConverterInputStatus* outStatus)>;

struct AVAudioConverterState;

// Converts sample format, channel count (mono to stereo) and rate. State
// carries over from one call to the next, so a stream converted call by call
// has no seams.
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

  const std::shared_ptr<AVAudioFormat>& inputFormat() const { return from_; }
  const std::shared_ptr<AVAudioFormat>& outputFormat() const { return to_; }

 private:
  AVAudioConverter() = default;
  std::shared_ptr<AVAudioFormat> from_;
  std::shared_ptr<AVAudioFormat> to_;
  AVAudioConverterState* state_ = nullptr;
};
