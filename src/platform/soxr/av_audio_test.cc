// SPDX-License-Identifier: MIT
#include "platform/av_audio.h"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <soxr.h>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;

// What the tap delivers: 32-bit float, stereo, interleaved.
AudioStreamBasicDescription TapDescription(double rate) {
  return {rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
          8, 1, 8, 2, 32, 0};
}

std::shared_ptr<AVAudioFormat> Format(AVAudioCommonFormat common, double rate, uint32_t channels,
                                      bool interleaved = true) {
  return AVAudioFormat::initWithCommonFormat(common, rate, channels, interleaved);
}

// Channel-major samples: raw integers for the integer formats.
using Channels = std::vector<std::vector<double>>;

template <typename T>
T* SampleAt(const AVAudioPCMBuffer& buffer, uint32_t frame, uint32_t channel) {
  const AVAudioFormat& format = *buffer.format();
  const AudioBufferList* list = buffer.audioBufferList();
  if (format.isInterleaved())
    return static_cast<T*>(list->mBuffers[0].mData) + frame * format.channelCount() + channel;
  return static_cast<T*>(list->mBuffers[channel].mData) + frame;
}

template <typename T>
void Put(AVAudioPCMBuffer& buffer, const Channels& samples) {
  for (uint32_t c = 0; c < samples.size(); ++c)
    for (uint32_t f = 0; f < samples[c].size(); ++f)
      *SampleAt<T>(buffer, f, c) = T(samples[c][f]);
}

template <typename T>
Channels Get(const AVAudioPCMBuffer& buffer) {
  Channels result(buffer.format()->channelCount());
  for (uint32_t c = 0; c < result.size(); ++c)
    for (uint32_t f = 0; f < buffer.frameLength(); ++f)
      result[c].push_back(double(*SampleAt<T>(buffer, f, c)));
  return result;
}

// A buffer of format holding samples.
std::shared_ptr<AVAudioPCMBuffer> Filled(std::shared_ptr<AVAudioFormat> format,
                                         const Channels& samples) {
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, uint32_t(samples[0].size()));
  if (!buffer) return nullptr;
  switch (format->commonFormat()) {
    case AVAudioPCMFormatInt16: Put<int16_t>(*buffer, samples); break;
    case AVAudioPCMFormatInt32: Put<int32_t>(*buffer, samples); break;
    case AVAudioPCMFormatFloat32: Put<float>(*buffer, samples); break;
    case AVAudioPCMFormatFloat64: Put<double>(*buffer, samples); break;
    case AVAudioOtherFormat: break;
  }
  buffer->setFrameLength(uint32_t(samples[0].size()));
  return buffer;
}

Channels Samples(const AVAudioPCMBuffer& buffer) {
  switch (buffer.format()->commonFormat()) {
    case AVAudioPCMFormatInt16: return Get<int16_t>(buffer);
    case AVAudioPCMFormatFloat32: return Get<float>(buffer);
    default: return {};
  }
}

// A block that hands over buffer on its first call and has nothing after.
AVAudioConverterInputBlock Once(std::shared_ptr<AVAudioPCMBuffer> buffer, int* calls = nullptr) {
  auto given = std::make_shared<bool>(false);
  return [buffer, given, calls](uint32_t, AVAudioConverterInputStatus* status) {
    if (calls) ++*calls;
    if (*given) {
      *status = AVAudioConverterInputStatus_NoDataNow;
      return std::shared_ptr<AVAudioPCMBuffer>();
    }
    *given = true;
    *status = AVAudioConverterInputStatus_HaveData;
    return buffer;
  };
}

AVAudioConverterInputBlock Nothing() {
  return [](uint32_t, AVAudioConverterInputStatus* status) {
    *status = AVAudioConverterInputStatus_NoDataNow;
    return std::shared_ptr<AVAudioPCMBuffer>();
  };
}

// ---------------------------------------------------------------- formats

struct CommonCase {
  std::string name;
  AVAudioCommonFormat common;
  double rate;
  uint32_t channels;
  bool interleaved;
  bool valid;
  uint32_t flags = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t bits = 0;
};

TEST(AVAudioFormatTest, CommonFormats) {
  const uint32_t kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  const uint32_t kInt = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  const uint32_t kSplit = kAudioFormatFlagIsNonInterleaved;
  const std::vector<CommonCase> cases = {
      {"float32 stereo", AVAudioPCMFormatFloat32, 48000, 2, true, true, kFloat, 8, 32},
      {"float32 split", AVAudioPCMFormatFloat32, 44100, 2, false, true, kFloat | kSplit, 4, 32},
      {"float64 stereo", AVAudioPCMFormatFloat64, 96000, 2, true, true, kFloat, 16, 64},
      {"int16 mono", AVAudioPCMFormatInt16, 8000, 1, true, true, kInt, 2, 16},
      {"int16 split", AVAudioPCMFormatInt16, 48000, 6, false, true, kInt | kSplit, 2, 16},
      {"int32 stereo", AVAudioPCMFormatInt32, 22050.5, 2, true, true, kInt, 8, 32},
      {"other", AVAudioOtherFormat, 48000, 2, true, false},
      {"zero rate", AVAudioPCMFormatFloat32, 0, 2, true, false},
      {"negative rate", AVAudioPCMFormatFloat32, -48000, 2, true, false},
      {"NaN rate", AVAudioPCMFormatFloat32, kNaN, 2, true, false},
      {"infinite rate", AVAudioPCMFormatFloat32, kInf, 2, true, false},
      {"no channels", AVAudioPCMFormatInt16, 48000, 0, true, false},
      {"frame wider than 32 bits", AVAudioPCMFormatFloat64, 48000, 0x20000000, true, false},
  };
  for (const CommonCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = Format(c.common, c.rate, c.channels, c.interleaved);
    ASSERT_EQ(format != nullptr, c.valid);
    if (!format) continue;
    const AudioStreamBasicDescription& d = format->streamDescription();
    EXPECT_EQ(format->commonFormat(), c.common);
    EXPECT_EQ(d.mSampleRate, c.rate);
    EXPECT_EQ(d.mFormatID, kAudioFormatLinearPCM);
    EXPECT_EQ(d.mFormatFlags, c.flags);
    EXPECT_EQ(d.mFramesPerPacket, 1u);
    EXPECT_EQ(d.mBytesPerFrame, c.bytesPerFrame);
    EXPECT_EQ(d.mBytesPerPacket, c.bytesPerFrame);
    EXPECT_EQ(d.mChannelsPerFrame, c.channels);
    EXPECT_EQ(d.mBitsPerChannel, c.bits);
    EXPECT_EQ(format->isInterleaved(), c.interleaved);

    // The description reads back as the same format.
    auto again = AVAudioFormat::initWithStreamDescription(d);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->commonFormat(), c.common);
    EXPECT_EQ(std::memcmp(&again->streamDescription(), &d, sizeof d), 0);
  }
}

struct DescriptionCase {
  std::string name;
  AudioStreamBasicDescription description;
  AVAudioCommonFormat expected;  // AVAudioOtherFormat: refused
};

TEST(AVAudioFormatTest, StreamDescriptions) {
  const uint32_t kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  const uint32_t kInt = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  const uint32_t kSplit = kAudioFormatFlagIsNonInterleaved;
  const uint32_t kLPCM = kAudioFormatLinearPCM;
  const uint32_t kBigEndian = 1u << 1;
  const std::vector<DescriptionCase> cases = {
      {"tap format", TapDescription(48000), AVAudioPCMFormatFloat32},
      {"tap format at 44100", TapDescription(44100), AVAudioPCMFormatFloat32},
      {"int16 mono", {48000, kLPCM, kInt, 2, 1, 2, 1, 16, 0}, AVAudioPCMFormatInt16},
      {"int32 stereo", {48000, kLPCM, kInt, 8, 1, 8, 2, 32, 0}, AVAudioPCMFormatInt32},
      {"float64 split", {48000, kLPCM, kFloat | kSplit, 8, 1, 8, 2, 64, 0},
       AVAudioPCMFormatFloat64},
      {"not linear PCM", {48000, FourCC("aac "), kFloat, 8, 1, 8, 2, 32, 0}, AVAudioOtherFormat},
      {"not packed", {48000, kLPCM, kAudioFormatFlagIsFloat, 8, 1, 8, 2, 32, 0},
       AVAudioOtherFormat},
      {"big-endian", {48000, kLPCM, kInt | kBigEndian, 4, 1, 4, 2, 16, 0}, AVAudioOtherFormat},
      {"float and integer", {48000, kLPCM, kFloat | kInt, 8, 1, 8, 2, 32, 0}, AVAudioOtherFormat},
      {"unsigned integer", {48000, kLPCM, kAudioFormatFlagIsPacked, 4, 1, 4, 2, 16, 0},
       AVAudioOtherFormat},
      {"24-bit integer", {48000, kLPCM, kInt, 6, 1, 6, 2, 24, 0}, AVAudioOtherFormat},
      {"16-bit float", {48000, kLPCM, kFloat, 4, 1, 4, 2, 16, 0}, AVAudioOtherFormat},
      {"frame size off", {48000, kLPCM, kFloat, 8, 1, 12, 2, 32, 0}, AVAudioOtherFormat},
      {"packet size off", {48000, kLPCM, kFloat, 16, 1, 8, 2, 32, 0}, AVAudioOtherFormat},
      {"two frames a packet", {48000, kLPCM, kFloat, 16, 2, 8, 2, 32, 0}, AVAudioOtherFormat},
      {"split frame counts all channels", {48000, kLPCM, kFloat | kSplit, 8, 1, 8, 2, 32, 0},
       AVAudioOtherFormat},
      {"no channels", {48000, kLPCM, kFloat, 0, 1, 0, 0, 32, 0}, AVAudioOtherFormat},
      {"zero rate", TapDescription(0), AVAudioOtherFormat},
      {"NaN rate", TapDescription(kNaN), AVAudioOtherFormat},
      {"infinite rate", TapDescription(kInf), AVAudioOtherFormat},
  };
  for (const DescriptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = AVAudioFormat::initWithStreamDescription(c.description);
    if (c.expected == AVAudioOtherFormat) {
      EXPECT_EQ(format, nullptr);
      continue;
    }
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->commonFormat(), c.expected);
    EXPECT_EQ(format->sampleRate(), c.description.mSampleRate);
    EXPECT_EQ(format->channelCount(), c.description.mChannelsPerFrame);
    EXPECT_EQ(format->bytesPerFrame(), c.description.mBytesPerFrame);
  }
}

// ---------------------------------------------------------------- buffers

struct ListCase {
  std::string name;
  bool interleaved;             // of a float32 stereo format
  uint32_t numberBuffers;
  std::vector<uint32_t> channelsPerBuffer;
  std::vector<uint32_t> byteSizes;
  std::vector<bool> nullData;
  bool valid;
  uint32_t frames = 0;
};

TEST(AVAudioPCMBufferTest, OverCallersList) {
  const std::vector<ListCase> cases = {
      {"interleaved", true, 1, {2}, {80}, {false}, true, 10},
      {"partial frame left out", true, 1, {2}, {84}, {false}, true, 10},
      {"split, shortest wins", false, 2, {1, 1}, {40, 32}, {false, false}, true, 8},
      {"empty and unset", true, 1, {2}, {0}, {true}, true, 0},
      {"interleaved in two buffers", true, 2, {1, 1}, {40, 40}, {false, false}, false},
      {"split in one buffer", false, 1, {2}, {80}, {false}, false},
      {"no buffers", true, 0, {}, {}, {}, false},
      {"interleaved buffer of one channel", true, 1, {1}, {80}, {false}, false},
      {"split buffer of two channels", false, 2, {2, 1}, {40, 40}, {false, false}, false},
      {"sized but unset", true, 1, {2}, {8}, {true}, false},
      {"second split buffer unset", false, 2, {1, 1}, {40, 40}, {false, true}, false},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = Format(AVAudioPCMFormatFloat32, 48000, 2, c.interleaved);
    std::vector<std::vector<float>> memory(2, std::vector<float>(64, 0.25f));
    AudioBufferListWith<2> list;
    list.mNumberBuffers = c.numberBuffers;
    for (uint32_t i = 0; i < c.numberBuffers; ++i)
      list.mBuffers[i] = {c.channelsPerBuffer[i], c.byteSizes[i],
                          c.nullData[i] ? nullptr : memory[i].data()};

    auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, list.list());
    ASSERT_EQ(buffer != nullptr, c.valid);
    if (!buffer) continue;
    EXPECT_EQ(buffer->frameLength(), c.frames);
    EXPECT_EQ(buffer->frameCapacity(), c.frames);
    const AudioBufferList* described = buffer->audioBufferList();
    ASSERT_EQ(described->mNumberBuffers, c.numberBuffers);
    for (uint32_t i = 0; i < c.numberBuffers; ++i) {
      // The caller's memory itself, not a copy.
      EXPECT_EQ(buffer->floatChannelData()[i], list.mBuffers[i].mData);
      EXPECT_EQ(described->mBuffers[i].mData, list.mBuffers[i].mData);
      EXPECT_EQ(described->mBuffers[i].mNumberChannels, c.channelsPerBuffer[i]);
      EXPECT_EQ(described->mBuffers[i].mDataByteSize, c.frames * format->bytesPerFrame());
    }
  }
}

TEST(AVAudioPCMBufferTest, WithCapacityIsZeroedAndDescribed) {
  auto format = Format(AVAudioPCMFormatInt16, 48000, 2, false);
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, 100);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->frameCapacity(), 100u);
  EXPECT_EQ(buffer->frameLength(), 0u);

  int16_t* const* data = buffer->int16ChannelData();
  ASSERT_NE(data, nullptr);
  EXPECT_NE(data[0], data[1]);
  for (int c = 0; c < 2; ++c)
    for (int f = 0; f < 100; ++f) ASSERT_EQ(data[c][f], 0) << c << " " << f;

  buffer->setFrameLength(40);
  EXPECT_EQ(buffer->frameLength(), 40u);
  const AudioBufferList* list = buffer->audioBufferList();
  ASSERT_EQ(list->mNumberBuffers, 2u);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(list->mBuffers[c].mData, data[c]);
    EXPECT_EQ(list->mBuffers[c].mNumberChannels, 1u);
    EXPECT_EQ(list->mBuffers[c].mDataByteSize, 80u);
  }
  buffer->setFrameLength(1000);  // clamped to the capacity
  EXPECT_EQ(buffer->frameLength(), 100u);
  EXPECT_EQ(list->mBuffers[0].mDataByteSize, 200u);
}

TEST(AVAudioPCMBufferTest, ChannelDataOnlyOfTheSampleType) {
  for (AVAudioCommonFormat common : {AVAudioPCMFormatInt16, AVAudioPCMFormatInt32,
                                     AVAudioPCMFormatFloat32, AVAudioPCMFormatFloat64}) {
    SCOPED_TRACE(common);
    auto buffer = AVAudioPCMBuffer::initWithPCMFormat(Format(common, 48000, 2), 4);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->int16ChannelData() != nullptr, common == AVAudioPCMFormatInt16);
    EXPECT_EQ(buffer->int32ChannelData() != nullptr, common == AVAudioPCMFormatInt32);
    EXPECT_EQ(buffer->floatChannelData() != nullptr, common == AVAudioPCMFormatFloat32);
  }
}

TEST(AVAudioPCMBufferTest, CapacityThatCannotBeHadGivesNull) {
  struct Case {
    std::string name;
    std::shared_ptr<AVAudioFormat> format;
    uint32_t capacity;
  };
  const std::vector<Case> cases = {
      {"none", Format(AVAudioPCMFormatInt16, 48000, 2), 0},
      {"more than a buffer can describe", Format(AVAudioPCMFormatInt16, 48000, 2), 0xFFFFFFFF},
      // 65536 buffers of almost 4 GiB: more than the address space.
      {"more than memory", Format(AVAudioPCMFormatFloat32, 48000, 65536, false), 0x3FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.format, nullptr);
    EXPECT_EQ(AVAudioPCMBuffer::initWithPCMFormat(c.format, c.capacity), nullptr);
  }
}

// ---------------------------------------------------------------- converter

struct SupportCase {
  std::string name;
  std::shared_ptr<AVAudioFormat> from;
  std::shared_ptr<AVAudioFormat> to;
  bool supported;
};

TEST(AVAudioConverterTest, SupportedConversions) {
  auto int16Stereo = Format(AVAudioPCMFormatInt16, 48000, 2);
  const std::vector<SupportCase> cases = {
      {"tap at 48000", Format(AVAudioPCMFormatFloat32, 48000, 2), int16Stereo, true},
      {"tap at 44100", Format(AVAudioPCMFormatFloat32, 44100, 2), int16Stereo, true},
      {"mono to stereo", Format(AVAudioPCMFormatInt16, 16000, 1), int16Stereo, true},
      {"mono to mono float", Format(AVAudioPCMFormatInt16, 48000, 1),
       Format(AVAudioPCMFormatFloat32, 48000, 1), true},
      {"split float64 to split float32", Format(AVAudioPCMFormatFloat64, 96000, 2, false),
       Format(AVAudioPCMFormatFloat32, 48000, 2, false), true},
      {"int32", Format(AVAudioPCMFormatInt32, 48000, 2), int16Stereo, true},
      {"three channels in", Format(AVAudioPCMFormatFloat32, 48000, 3), int16Stereo, false},
      {"stereo to mono", Format(AVAudioPCMFormatFloat32, 48000, 2),
       Format(AVAudioPCMFormatInt16, 48000, 1), false},
      {"mono to three", Format(AVAudioPCMFormatFloat32, 48000, 1),
       Format(AVAudioPCMFormatInt16, 48000, 3), false},
      {"int32 out", Format(AVAudioPCMFormatFloat32, 48000, 2),
       Format(AVAudioPCMFormatInt32, 48000, 2), false},
      {"float64 out", Format(AVAudioPCMFormatFloat32, 48000, 2),
       Format(AVAudioPCMFormatFloat64, 48000, 2), false},
      {"no input format", nullptr, int16Stereo, false},
      {"no output format", Format(AVAudioPCMFormatFloat32, 48000, 2), nullptr, false},
  };
  for (const SupportCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto converter = AVAudioConverter::initFromFormat(c.from, c.to);
    EXPECT_EQ(converter != nullptr, c.supported);
    if (converter) {
      EXPECT_EQ(converter->inputFormat(), c.from);
      EXPECT_EQ(converter->outputFormat(), c.to);
    }
  }
}

struct ExactCase {
  std::string name;
  std::shared_ptr<AVAudioFormat> from;
  Channels in;
  std::shared_ptr<AVAudioFormat> to;
  Channels out;
};

// At equal rates nothing is resampled: every sample is converted alone.
TEST(AVAudioConverterTest, EqualRatesConvertEachSampleExactly) {
  const double lsb = 1.0 / 32768;
  auto int16Stereo = Format(AVAudioPCMFormatInt16, 48000, 2);
  const std::vector<ExactCase> cases = {
      {"rounding and clipping", Format(AVAudioPCMFormatFloat32, 48000, 2),
       {{0, 1.0, -1.0, 0.5, -0.5 * lsb, 0.5 * lsb, 1.5 * lsb, 2.5 * lsb, -1.5 * lsb},
        {0.25 * lsb, 32766.5 * lsb, 1.00001, -2.0, kNaN, kInf, -kInf, 0.75 * lsb, -0.75 * lsb}},
       int16Stereo,
       {{0, 32767, -32768, 16384, 0, 0, 2, 2, -2},
        {0, 32766, 32767, -32768, 0, 32767, -32768, 1, -1}}},
      {"mono to both channels", Format(AVAudioPCMFormatFloat32, 48000, 1),
       {{0.25, -0.5, 1.0}}, int16Stereo, {{8192, -16384, 32767}, {8192, -16384, 32767}}},
      {"split to interleaved", Format(AVAudioPCMFormatFloat32, 48000, 2, false),
       {{0.25, 0.5}, {-0.25, -0.5}}, int16Stereo, {{8192, 16384}, {-8192, -16384}}},
      {"int16 copied", Format(AVAudioPCMFormatInt16, 48000, 2),
       {{-32768, 32767, 1, -1, 12345}, {0, -2, 3, -32767, -12345}}, int16Stereo,
       {{-32768, 32767, 1, -1, 12345}, {0, -2, 3, -32767, -12345}}},
      {"int32 to int16", Format(AVAudioPCMFormatInt32, 48000, 2),
       {{2147483647.0, -2147483648.0, 98304, 163840}, {32768, -32768, 65536, -98304}},
       int16Stereo, {{32767, -32768, 2, 2}, {0, 0, 1, -2}}},
      {"float64 to int16", Format(AVAudioPCMFormatFloat64, 48000, 2),
       {{0.5, (2.5 + 1e-9) * lsb}, {-1.0, kNaN}}, int16Stereo, {{16384, 3}, {-32768, 0}}},
      {"int16 mono to split float", Format(AVAudioPCMFormatInt16, 48000, 1),
       {{16384, -32768, 1}}, Format(AVAudioPCMFormatFloat32, 48000, 2, false),
       {{0.5, -1.0, lsb}, {0.5, -1.0, lsb}}},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto converter = AVAudioConverter::initFromFormat(c.from, c.to);
    ASSERT_NE(converter, nullptr);
    auto output = AVAudioPCMBuffer::initWithPCMFormat(c.to, 64);
    std::optional<NSError> error;
    EXPECT_EQ(converter->convertToBuffer(*output, &error, Once(Filled(c.from, c.in))),
              AVAudioConverterOutputStatus_InputRanDry);
    EXPECT_FALSE(error);
    EXPECT_EQ(Samples(*output), c.out);
  }
}

// ---------------------------------------------------------------- streams

// A stereo sine of frequency hz at rate, amplitude 0.5, the right channel a
// quarter turn behind.
std::vector<float> Sine(double hz, double rate, uint32_t frames) {
  std::vector<float> samples(size_t(frames) * 2);
  for (uint32_t f = 0; f < frames; ++f) {
    samples[2 * f] = float(0.5 * std::sin(2 * kPi * hz * f / rate));
    samples[2 * f + 1] = float(0.5 * std::cos(2 * kPi * hz * f / rate));
  }
  return samples;
}

// Converts interleaved stereo float samples at rate to Int16 stereo at 48000
// the way the capture does: one view over a reused memory block per cycle of
// cycleFrames frames and one output buffer with capacity from capacityOf.
// With askAgain the converter is also called while it fills the output, so
// that what it keeps comes out too; the capture calls it once a cycle.
struct StreamResult {
  std::vector<int16_t> samples;
  AVAudioConverterOutputStatus firstStatus = AVAudioConverterOutputStatus_Error;
};

StreamResult Stream(const std::vector<float>& input, double rate, uint32_t cycleFrames,
                    uint32_t (*capacityOf)(uint32_t frames, double rate), bool askAgain) {
  auto inFormat = AVAudioFormat::initWithStreamDescription(TapDescription(rate));
  auto outFormat = Format(AVAudioPCMFormatInt16, 48000, 2);
  auto converter = AVAudioConverter::initFromFormat(inFormat, outFormat);
  StreamResult result;
  if (!converter) {
    ADD_FAILURE() << "no converter from " << rate;
    return result;
  }
  const uint32_t total = uint32_t(input.size() / 2);
  std::vector<float> cycle(size_t(cycleFrames) * 2);
  bool first = true;
  for (uint32_t start = 0; start < total; start += cycleFrames) {
    const uint32_t frames = std::min(cycleFrames, total - start);
    std::copy(input.begin() + 2 * start, input.begin() + 2 * (start + frames), cycle.begin());
    AudioBufferListWith<1> list;
    list.mBuffers[0] = {2, frames * 8, cycle.data()};
    auto view = AVAudioPCMBuffer::initWithPCMFormat(inFormat, list.list());
    auto block = Once(view);
    for (;;) {
      auto output = AVAudioPCMBuffer::initWithPCMFormat(outFormat, capacityOf(frames, rate));
      std::optional<NSError> error;
      AVAudioConverterOutputStatus status = converter->convertToBuffer(*output, &error, block);
      if (first) result.firstStatus = status;
      first = false;
      EXPECT_FALSE(error);
      if (status == AVAudioConverterOutputStatus_Error) return result;
      const int16_t* samples = output->int16ChannelData()[0];
      result.samples.insert(result.samples.end(), samples, samples + 2 * output->frameLength());
      if (!askAgain || output->frameLength() < output->frameCapacity()) break;
    }
  }
  return result;
}

uint32_t CaptureCapacity(uint32_t frames, double rate) {
  return uint32_t(frames * 48000.0 / rate) + 32;
}
uint32_t WholeCapacity(uint32_t frames, double rate) { return CaptureCapacity(frames, rate) * 2; }
uint32_t SmallCapacity(uint32_t, double) { return 100; }

// Power of a real signal at hz (Goertzel), from every other sample starting
// at first (one channel of interleaved stereo).
double Power(const std::vector<int16_t>& stereo, size_t first, double hz, double rate) {
  const double k = 2 * std::cos(2 * kPi * hz / rate);
  double s1 = 0, s2 = 0;
  for (size_t i = first; i < stereo.size(); i += 2) {
    const double s0 = stereo[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

void ExpectWithinOneStep(const std::vector<int16_t>& got, const std::vector<int16_t>& want) {
  ASSERT_EQ(got.size(), want.size());
  size_t differing = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::abs(int(got[i]) - int(want[i])) > 1) {
      ADD_FAILURE() << "sample " << i << ": " << got[i] << " against " << want[i];
      if (++differing == 5) return;
    }
  }
}

TEST(AVAudioConverterTest, ResampledStreamHasNoSeams) {
  // Two seconds, so that the resampler's bursts of output meet output
  // buffers only a little larger than a cycle's share many times over.
  const std::vector<float> input = Sine(1000, 44100, 88200);
  const StreamResult cycles = Stream(input, 44100, 441, CaptureCapacity, false);
  const StreamResult whole = Stream(input, 44100, 88200, WholeCapacity, true);
  EXPECT_EQ(cycles.firstStatus, AVAudioConverterOutputStatus_InputRanDry);

  // Two seconds of input give two seconds of output, less what the filter
  // holds.
  const size_t frames = whole.samples.size() / 2;
  EXPECT_LE(frames, 96000u);
  EXPECT_GE(frames, 96000u - 2048);

  // Cycle by cycle comes the same, but for what the converter still keeps
  // after the last cycle (less than a burst of the resampler).
  ASSERT_LE(cycles.samples.size(), whole.samples.size());
  EXPECT_GE(cycles.samples.size() / 2, frames - 1024);
  ExpectWithinOneStep(cycles.samples,
                      std::vector<int16_t>(whole.samples.begin(),
                                           whole.samples.begin() + cycles.samples.size()));

  // Past the filter's start-up the tone is where it was, in both channels.
  for (size_t channel = 0; channel < 2; ++channel) {
    const double tone = Power(cycles.samples, 2 * 4096 + channel, 1000, 48000);
    for (double elsewhere : {500.0, 950.0, 1088.4, 1500.0, 3000.0, 12000.0})
      EXPECT_GT(tone, 1e4 * Power(cycles.samples, 2 * 4096 + channel, elsewhere, 48000))
          << channel << " " << elsewhere;
  }
}

// Output buffers smaller than a cycle: what does not fit comes out on the
// next calls, in order, nothing lost or repeated.
TEST(AVAudioConverterTest, SmallOutputLosesNothing) {
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    const std::vector<float> input = Sine(1000, rate, uint32_t(rate / 4));
    const StreamResult small = Stream(input, rate, uint32_t(rate / 100), SmallCapacity, true);
    const StreamResult whole = Stream(input, rate, uint32_t(rate / 4), WholeCapacity, true);
    ExpectWithinOneStep(small.samples, whole.samples);
    if (rate == 48000) {
      EXPECT_EQ(small.firstStatus, AVAudioConverterOutputStatus_HaveData);
      EXPECT_EQ(small.samples.size(), input.size());
    }
  }
}

// What does not fit stays inside the converter, copied: the block's memory
// is the caller's again once the call returns.
TEST(AVAudioConverterTest, KeptInputOutlivesTheCallersMemory) {
  auto format = Format(AVAudioPCMFormatInt16, 48000, 2);
  auto converter = AVAudioConverter::initFromFormat(format, format);
  ASSERT_NE(converter, nullptr);
  int16_t memory[10] = {1, -1, 2, -2, 3, -3, 4, -4, 5, -5};
  AudioBufferListWith<1> list;
  list.mBuffers[0] = {2, sizeof memory, memory};
  int calls = 0;
  auto block = Once(AVAudioPCMBuffer::initWithPCMFormat(format, list.list()), &calls);

  auto output = AVAudioPCMBuffer::initWithPCMFormat(format, 3);
  std::optional<NSError> error;
  EXPECT_EQ(converter->convertToBuffer(*output, &error, block),
            AVAudioConverterOutputStatus_HaveData);
  EXPECT_EQ(Samples(*output), (Channels{{1, 2, 3}, {-1, -2, -3}}));
  EXPECT_EQ(calls, 1);
  std::fill(std::begin(memory), std::end(memory), int16_t(999));

  // The kept frames come first; the block is asked only once they are out.
  EXPECT_EQ(converter->convertToBuffer(*output, &error, block),
            AVAudioConverterOutputStatus_InputRanDry);
  EXPECT_EQ(Samples(*output), (Channels{{4, 5}, {-4, -5}}));
  EXPECT_EQ(calls, 2);

  EXPECT_EQ(converter->convertToBuffer(*output, &error, Nothing()),
            AVAudioConverterOutputStatus_InputRanDry);
  EXPECT_EQ(output->frameLength(), 0u);
  EXPECT_FALSE(error);
}

// A caller that asks for little while the block always has more: the
// converter keeps taking a buffer a call only while it keeps less than a
// quarter of a second, and what it gives stays in order. Resampled, the
// quarter second is counted at the output rate and includes the filter's
// delay.
TEST(AVAudioConverterTest, WhatItKeepsIsBounded) {
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    auto from = Format(AVAudioPCMFormatInt16, rate, 1);
    auto to = Format(AVAudioPCMFormatInt16, 48000, 1);
    auto converter = AVAudioConverter::initFromFormat(from, to);
    ASSERT_NE(converter, nullptr);
    const uint32_t kBufferFrames = 480;
    int next = 0;
    uint64_t taken = 0;
    AVAudioConverterInputBlock endless = [&](uint32_t, AVAudioConverterInputStatus* status) {
      Channels samples(1);
      for (uint32_t f = 0; f < kBufferFrames; ++f) samples[0].push_back(next++ % 30000);
      taken += kBufferFrames;
      *status = AVAudioConverterInputStatus_HaveData;
      return Filled(from, samples);
    };

    uint64_t given = 0;
    auto output = AVAudioPCMBuffer::initWithPCMFormat(to, 10);
    for (int call = 0; call < 2000; ++call) {
      std::optional<NSError> error;
      ASSERT_EQ(converter->convertToBuffer(*output, &error, endless),
                AVAudioConverterOutputStatus_HaveData);
      const Channels samples = Samples(*output);
      for (double sample : samples[0]) {
        if (rate == 48000) {
          ASSERT_EQ(sample, double(given % 30000));
        }
        ++given;
      }
      ASSERT_LE(double(taken) * 48000 / rate - double(given), 48000 / 4 + kBufferFrames + 1024)
          << call;
    }
    EXPECT_EQ(given, 20000u);
  }
}

// ---------------------------------------------------------------- paths

// The tap's layout (interleaved floats in and interleaved 16-bit out) goes
// the fast way: input used where it lies, rounding in vector code. The same
// samples in one buffer per channel, to one buffer per channel, go the
// general way: copied in, rounded one by one. Cycle by cycle the two must
// give the same frames, bit for bit. Resampled, both must also give exactly
// what libsoxr's high-quality resampler gives for the whole stream in one
// call, interleaved, each sample rounded on its own.
struct PathCase {
  double rate;
  uint32_t cycleFrames;
  uint32_t (*capacityOf)(uint32_t frames, double rate);
  uint32_t channels = 2;
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.rate << " Hz, " << c.channels << " channels, cycles of " << c.cycleFrames;
}

// x * 2^15 rounded to nearest, ties to even, clipped; NaN gives 0.
int16_t Rounded(float x) {
  const double v = double(x) * 32768.0;
  if (std::isnan(v)) return 0;
  return int16_t(std::lrint(std::min(std::max(v, -32768.0), 32767.0)));
}

// input (interleaved, channels channels, at rate) resampled to 48000 Hz in
// one call, as interleaved 16-bit stereo.
std::vector<int16_t> Reference(const std::vector<float>& input, double rate, uint32_t channels) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(rate, 48000, channels, &error, &io, &quality, &runtime);
  const size_t frames = input.size() / channels;
  std::vector<float> out((size_t(frames * 48000 / rate) + 4096) * channels);
  size_t done = 0;
  if (!error)
    error = soxr_process(resampler, input.data(), frames, nullptr, out.data(),
                         out.size() / channels, &done);
  soxr_delete(resampler);
  EXPECT_EQ(error, nullptr);
  std::vector<int16_t> result;
  for (size_t f = 0; f < done; ++f)
    for (uint32_t c = 0; c < 2; ++c) result.push_back(Rounded(out[f * channels + c % channels]));
  return result;
}

// Frames per call and the interleaved output of converting input (stereo,
// interleaved) one cycle a call, in the given layout on both sides.
struct PathResult {
  std::vector<uint32_t> frames;
  std::vector<int16_t> samples;
};

PathResult Convert(const std::vector<float>& input, const PathCase& c, bool interleaved) {
  auto inFormat = Format(AVAudioPCMFormatFloat32, c.rate, c.channels, interleaved);
  auto outFormat = Format(AVAudioPCMFormatInt16, 48000, 2, interleaved);
  auto converter = AVAudioConverter::initFromFormat(inFormat, outFormat);
  PathResult result;
  if (!converter) {
    ADD_FAILURE() << "no converter";
    return result;
  }
  const uint32_t total = uint32_t(input.size() / c.channels);
  for (uint32_t start = 0; start < total; start += c.cycleFrames) {
    const uint32_t frames = std::min(c.cycleFrames, total - start);
    auto cycle = AVAudioPCMBuffer::initWithPCMFormat(inFormat, frames);
    for (uint32_t f = 0; f < frames; ++f)
      for (uint32_t ch = 0; ch < c.channels; ++ch)
        *SampleAt<float>(*cycle, f, ch) = input[c.channels * (start + f) + ch];
    cycle->setFrameLength(frames);
    auto output = AVAudioPCMBuffer::initWithPCMFormat(outFormat, c.capacityOf(frames, c.rate));
    std::optional<NSError> error;
    converter->convertToBuffer(*output, &error, Once(cycle));
    EXPECT_FALSE(error);
    result.frames.push_back(output->frameLength());
    for (uint32_t f = 0; f < output->frameLength(); ++f)
      for (uint32_t ch = 0; ch < 2; ++ch)
        result.samples.push_back(*SampleAt<int16_t>(*output, f, ch));
  }
  return result;
}

class ConverterPaths : public testing::TestWithParam<PathCase> {};

TEST_P(ConverterPaths, AgreeBitForBit) {
  const PathCase& c = GetParam();
  // A loud tone that clips, and at the equal rate values that only the
  // rounding's edges see: ties, NaN, infinities, the clipping bounds.
  std::vector<float> input = Sine(997, c.rate, uint32_t(c.rate / 5));
  if (c.channels == 1)
    for (size_t f = 0; f < input.size() / 2; ++f) input[f] = input[2 * f];
  input.resize(input.size() / 2 * c.channels);
  for (float& sample : input) sample *= 2.3f;
  if (c.rate == 48000) {
    const float lsb = 1.0f / 32768;
    const float edges[] = {0.5f * lsb, -0.5f * lsb, 1.5f * lsb, -2.5f * lsb,
                           32766.5f * lsb, -1.0f, 1.0f, float(kNaN),
                           float(kInf), float(-kInf), 1e-40f, -0.0f};
    for (size_t i = 0; i < input.size(); i += 7) input[i] = edges[(i / 7) % std::size(edges)];
  }
  const PathResult fast = Convert(input, c, true);
  const PathResult general = Convert(input, c, false);
  EXPECT_EQ(fast.frames, general.frames);
  ASSERT_EQ(fast.samples.size(), general.samples.size());
  ASSERT_FALSE(fast.samples.empty());
  for (size_t i = 0; i < fast.samples.size(); ++i)
    ASSERT_EQ(fast.samples[i], general.samples[i]) << "sample " << i;
  if (c.rate == 48000) return;

  // With room for a cycle's share, what the converter still keeps after the
  // last cycle is less than a burst of the resampler.
  const std::vector<int16_t> reference = Reference(input, c.rate, c.channels);
  ASSERT_LE(fast.samples.size(), reference.size());
  if (c.capacityOf == CaptureCapacity) {
    EXPECT_GE(fast.samples.size() + 2 * 2048, reference.size());
  }
  for (size_t i = 0; i < fast.samples.size(); ++i)
    ASSERT_EQ(fast.samples[i], reference[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndCycles, ConverterPaths,
    testing::Values(PathCase{48000, 1, CaptureCapacity}, PathCase{48000, 7, CaptureCapacity},
                    PathCase{48000, 480, CaptureCapacity}, PathCase{48000, 1024, SmallCapacity},
                    PathCase{48000, 8192, CaptureCapacity}, PathCase{44100, 1, CaptureCapacity},
                    PathCase{44100, 441, CaptureCapacity}, PathCase{44100, 470, SmallCapacity},
                    PathCase{44100, 8192, CaptureCapacity}, PathCase{96000, 960, CaptureCapacity},
                    PathCase{22050, 256, SmallCapacity}, PathCase{44100, 441, CaptureCapacity, 1},
                    PathCase{32000, 3000, SmallCapacity, 1}));

TEST(AVAudioConverterTest, FormatMismatchIsAnError) {
  auto in = Format(AVAudioPCMFormatFloat32, 44100, 2);
  auto out = Format(AVAudioPCMFormatInt16, 48000, 2);
  struct Case {
    std::string name;
    std::shared_ptr<AVAudioPCMBuffer> input;
    std::shared_ptr<AVAudioFormat> outputFormat;
  };
  const std::vector<Case> cases = {
      {"input at another rate", Filled(Format(AVAudioPCMFormatFloat32, 48000, 2), {{0}, {0}}), out},
      {"input of another type", Filled(Format(AVAudioPCMFormatInt16, 44100, 2), {{0}, {0}}), out},
      {"input split", Filled(Format(AVAudioPCMFormatFloat32, 44100, 2, false), {{0}, {0}}), out},
      {"output of another type", Filled(in, {{0}, {0}}), Format(AVAudioPCMFormatFloat32, 48000, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converter = AVAudioConverter::initFromFormat(in, out);
    ASSERT_NE(converter, nullptr);
    auto output = AVAudioPCMBuffer::initWithPCMFormat(c.outputFormat, 64);
    std::optional<NSError> error;
    EXPECT_EQ(converter->convertToBuffer(*output, &error, Once(c.input)),
              AVAudioConverterOutputStatus_Error);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->description.empty());
    EXPECT_EQ(output->frameLength(), 0u);
  }
}

}  // namespace
