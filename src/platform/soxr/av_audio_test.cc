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
  // Two channels of 4-byte floats make an 8-byte frame, and one frame a packet makes the packet 8
  // bytes as well. The format checks compare these sizes with each other, so they have to change
  // together.
  return {rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
          8, 1, 8, 2, 32, 0};
}

// Gives null for a combination that is refused, such as a zero rate. Some tables hold such a null
// on purpose, so callers that need a format check it first.
std::shared_ptr<AVAudioFormat> Format(AVAudioCommonFormat common, double rate, uint32_t channels,
                                      bool interleaved = true) {
  return AVAudioFormat::initWithCommonFormat(common, rate, channels, interleaved);
}

// Interleaved samples in a buffer of their own.
std::shared_ptr<AVAudioPCMBuffer> Filled(std::shared_ptr<AVAudioFormat> format,
                                         const std::vector<float>& samples) {
  const uint32_t frames = uint32_t(samples.size() / format->channelCount());
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, frames);
  if (!buffer) return nullptr;
  if (float* const* data = buffer->floatChannelData())
    std::copy(samples.begin(), samples.end(), data[0]);
  buffer->setFrameLength(frames);
  return buffer;
}

std::vector<int16_t> Samples(const AVAudioPCMBuffer& buffer) {
  const int16_t* data = buffer.int16ChannelData()[0];
  return std::vector<int16_t>(data, data + size_t(buffer.frameLength()) * 2);
}

// A block that hands over buffer on its first call and has nothing after.
AVAudioConverterInputBlock Once(std::shared_ptr<AVAudioPCMBuffer> buffer, int* calls = nullptr) {
  // The flag is on the heap because the block may be copied: all copies share it, so the buffer is
  // handed over once in total and not once per copy.
  auto given = std::make_shared<bool>(false);
  return [buffer, given, calls](uint32_t, AVAudioConverterInputStatus* status) {
    // Counts the calls that get nothing too, so a test can tell how often the converter asked. The
    // counter has to outlive the block.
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

// For a call that should find no new input at all, so that whatever comes out was already inside
// the converter.
AVAudioConverterInputBlock Nothing() {
  return [](uint32_t, AVAudioConverterInputStatus* status) {
    *status = AVAudioConverterInputStatus_NoDataNow;
    return std::shared_ptr<AVAudioPCMBuffer>();
  };
}

// ---------------------------------------------------------------- formats

TEST(AVAudioFormatTest, CommonFormats) {
  struct Case {
    std::string name;
    AVAudioCommonFormat common;
    double rate;
    uint32_t channels;
    bool interleaved;
    uint32_t bytesPerFrame;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"float32 stereo", AVAudioPCMFormatFloat32, 48000, 2, true, 8},
      {"int16 mono", AVAudioPCMFormatInt16, 22050.5, 1, true, 2},
      {"split", AVAudioPCMFormatFloat32, 48000, 2, false, 0},
      {"other", AVAudioOtherFormat, 48000, 2, true, 0},
      {"zero rate", AVAudioPCMFormatFloat32, 0, 2, true, 0},
      {"negative rate", AVAudioPCMFormatFloat32, -48000, 2, true, 0},
      {"NaN rate", AVAudioPCMFormatFloat32, kNaN, 2, true, 0},
      {"infinite rate", AVAudioPCMFormatFloat32, kInf, 2, true, 0},
      {"no channels", AVAudioPCMFormatInt16, 48000, 0, true, 0},
      {"frame wider than 32 bits", AVAudioPCMFormatFloat32, 48000, 0x40000000, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto format = Format(c.common, c.rate, c.channels, c.interleaved);
    ASSERT_EQ(format != nullptr, c.bytesPerFrame != 0);
    if (!format) continue;
    EXPECT_EQ(format->commonFormat(), c.common);
    EXPECT_EQ(format->sampleRate(), c.rate);
    EXPECT_EQ(format->channelCount(), c.channels);
    EXPECT_EQ(format->bytesPerFrame(), c.bytesPerFrame);
  }
}

TEST(AVAudioFormatTest, StreamDescriptions) {
  struct Case {
    std::string name;
    AudioStreamBasicDescription description;
    AVAudioCommonFormat expected;  // AVAudioOtherFormat: refused
  };
  const uint32_t kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  const uint32_t kInt = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  const uint32_t kSplit = kAudioFormatFlagIsNonInterleaved;
  const uint32_t kLPCM = kAudioFormatLinearPCM;
  const uint32_t kBigEndian = 1u << 1;
  const std::vector<Case> cases = {
      {"tap format", TapDescription(48000), AVAudioPCMFormatFloat32},
      {"tap format at 44100", TapDescription(44100), AVAudioPCMFormatFloat32},
      {"three channels", {48000, kLPCM, kFloat, 12, 1, 12, 3, 32, 0}, AVAudioPCMFormatFloat32},
      {"int16 stereo", {48000, kLPCM, kInt, 4, 1, 4, 2, 16, 0}, AVAudioPCMFormatInt16},
      {"not linear PCM", {48000, FourCC("aac "), kFloat, 8, 1, 8, 2, 32, 0}, AVAudioOtherFormat},
      {"split", {48000, kLPCM, kFloat | kSplit, 4, 1, 4, 2, 32, 0}, AVAudioOtherFormat},
      {"not packed", {48000, kLPCM, kAudioFormatFlagIsFloat, 8, 1, 8, 2, 32, 0},
       AVAudioOtherFormat},
      {"big-endian", {48000, kLPCM, kInt | kBigEndian, 4, 1, 4, 2, 16, 0}, AVAudioOtherFormat},
      {"float and integer", {48000, kLPCM, kFloat | kInt, 8, 1, 8, 2, 32, 0}, AVAudioOtherFormat},
      {"int32", {48000, kLPCM, kInt, 8, 1, 8, 2, 32, 0}, AVAudioOtherFormat},
      {"float64", {48000, kLPCM, kFloat, 16, 1, 16, 2, 64, 0}, AVAudioOtherFormat},
      {"frame size off", {48000, kLPCM, kFloat, 8, 1, 12, 2, 32, 0}, AVAudioOtherFormat},
      {"packet size off", {48000, kLPCM, kFloat, 16, 1, 8, 2, 32, 0}, AVAudioOtherFormat},
      {"two frames a packet", {48000, kLPCM, kFloat, 16, 2, 8, 2, 32, 0}, AVAudioOtherFormat},
      {"no channels", {48000, kLPCM, kFloat, 0, 1, 0, 0, 32, 0}, AVAudioOtherFormat},
      {"zero rate", TapDescription(0), AVAudioOtherFormat},
      {"NaN rate", TapDescription(kNaN), AVAudioOtherFormat},
  };
  for (const Case& c : cases) {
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

TEST(AVAudioPCMBufferTest, OverCallersList) {
  struct Case {
    std::string name;
    uint32_t numberBuffers;
    uint32_t channels;
    uint32_t byteSize;
    bool nullData;
    bool valid;
    uint32_t frames = 0;
  };
  const std::vector<Case> cases = {
      {"interleaved", 1, 2, 80, false, true, 10},
      {"partial frame left out", 1, 2, 84, false, true, 10},
      {"empty and unset", 1, 2, 0, true, true, 0},
      {"two buffers", 2, 2, 80, false, false},
      {"no buffers", 0, 2, 80, false, false},
      {"buffer of one channel", 1, 1, 80, false, false},
      {"sized but unset", 1, 2, 8, true, false},
  };
  auto format = Format(AVAudioPCMFormatFloat32, 48000, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> memory(64, 0.25f);
    AudioBufferListWith<2> list;
    list.mNumberBuffers = c.numberBuffers;
    for (uint32_t i = 0; i < c.numberBuffers; ++i)
      list.mBuffers[i] = {c.channels, c.byteSize, c.nullData ? nullptr : memory.data()};

    auto buffer = AVAudioPCMBuffer::initWithPCMFormat(format, list.list());
    ASSERT_EQ(buffer != nullptr, c.valid);
    if (!buffer) continue;
    EXPECT_EQ(buffer->frameLength(), c.frames);
    EXPECT_EQ(buffer->frameCapacity(), c.frames);
    // The caller's memory itself, not a copy.
    EXPECT_EQ(buffer->floatChannelData()[0], list.mBuffers[0].mData);
  }
}

TEST(AVAudioPCMBufferTest, WithCapacityIsZeroedAndOfItsSampleType) {
  auto buffer = AVAudioPCMBuffer::initWithPCMFormat(Format(AVAudioPCMFormatInt16, 48000, 2), 100);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->frameCapacity(), 100u);
  EXPECT_EQ(buffer->frameLength(), 0u);
  EXPECT_EQ(buffer->floatChannelData(), nullptr);
  int16_t* const* data = buffer->int16ChannelData();
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(data[0][i], 0) << i;
  buffer->setFrameLength(40);
  EXPECT_EQ(buffer->frameLength(), 40u);
  buffer->setFrameLength(1000);  // clamped to the capacity
  EXPECT_EQ(buffer->frameLength(), 100u);

  auto floats = AVAudioPCMBuffer::initWithPCMFormat(Format(AVAudioPCMFormatFloat32, 48000, 2), 4);
  ASSERT_NE(floats, nullptr);
  EXPECT_NE(floats->floatChannelData(), nullptr);
  EXPECT_EQ(floats->int16ChannelData(), nullptr);
}

TEST(AVAudioPCMBufferTest, CapacityThatCannotBeHadGivesNull) {
  struct Case {
    std::string name;
    std::shared_ptr<AVAudioFormat> format;
    uint32_t capacity;
  };
  const std::vector<Case> cases = {
      {"none", Format(AVAudioPCMFormatInt16, 48000, 2), 0},
      {"more than a buffer can describe", Format(AVAudioPCMFormatInt16, 48000, 2), 0x40000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.format, nullptr);
    EXPECT_EQ(AVAudioPCMBuffer::initWithPCMFormat(c.format, c.capacity), nullptr);
  }
}

// ---------------------------------------------------------------- converter

TEST(AVAudioConverterTest, SupportedConversions) {
  struct Case {
    std::string name;
    std::shared_ptr<AVAudioFormat> from;
    std::shared_ptr<AVAudioFormat> to;
    bool supported;
  };
  auto int16Stereo = Format(AVAudioPCMFormatInt16, 48000, 2);
  const std::vector<Case> cases = {
      {"tap at 48000", Format(AVAudioPCMFormatFloat32, 48000, 2), int16Stereo, true},
      {"tap at 44100", Format(AVAudioPCMFormatFloat32, 44100, 2), int16Stereo, true},
      {"three channels in", Format(AVAudioPCMFormatFloat32, 48000, 3), int16Stereo, false},
      {"mono in", Format(AVAudioPCMFormatFloat32, 48000, 1), int16Stereo, false},
      {"mono out", Format(AVAudioPCMFormatFloat32, 48000, 2),
       Format(AVAudioPCMFormatInt16, 48000, 1), false},
      {"int16 in", Format(AVAudioPCMFormatInt16, 48000, 2), int16Stereo, false},
      {"float32 out", Format(AVAudioPCMFormatFloat32, 48000, 2),
       Format(AVAudioPCMFormatFloat32, 48000, 2), false},
      {"no input format", nullptr, int16Stereo, false},
      {"no output format", Format(AVAudioPCMFormatFloat32, 48000, 2), nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AVAudioConverter::initFromFormat(c.from, c.to) != nullptr, c.supported);
  }
}

// At equal rates nothing is resampled: every sample is rounded alone.
TEST(AVAudioConverterTest, EqualRatesRoundEachSampleExactly) {
  const float lsb = 1.0f / 32768;
  const float kNaNf = float(kNaN), kInff = float(kInf);
  const std::vector<float> in = {0, 0.25f * lsb, 1.0f, 32766.5f * lsb, -1.0f, 1.00001f,
                                 0.5f, -2.0f, -0.5f * lsb, kNaNf, 0.5f * lsb, kInff,
                                 1.5f * lsb, -kInff, 2.5f * lsb, 0.75f * lsb, -1.5f * lsb,
                                 -0.75f * lsb, 1e-40f, -0.0f};
  const std::vector<int16_t> out = {0, 0, 32767, 32766, -32768, 32767, 16384, -32768, 0, 0,
                                    0, 32767, 2, -32768, 2, 1, -2, -1, 0, 0};
  auto format = Format(AVAudioPCMFormatFloat32, 48000, 2);
  auto converter = AVAudioConverter::initFromFormat(format, Format(AVAudioPCMFormatInt16, 48000, 2));
  ASSERT_NE(converter, nullptr);
  auto output = AVAudioPCMBuffer::initWithPCMFormat(Format(AVAudioPCMFormatInt16, 48000, 2), 64);
  std::optional<NSError> error;
  EXPECT_EQ(converter->convertToBuffer(*output, &error, Once(Filled(format, in))),
            AVAudioConverterOutputStatus_InputRanDry);
  EXPECT_FALSE(error);
  EXPECT_EQ(Samples(*output), out);
}

// ---------------------------------------------------------------- streams

// A stereo sine of frequency hz at rate, amplitude 0.5, the right channel a
// quarter turn behind.
std::vector<float> Sine(double hz, double rate, uint32_t frames) {
  std::vector<float> samples(size_t(frames) * 2);
  for (uint32_t f = 0; f < frames; ++f) {
    // The phase is computed from the frame number each time instead of being added up, so rounding
    // errors do not build up over a long signal.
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
  // Starts as an error, so a stream that never reached a conversion cannot be taken for a good
  // one.
  AVAudioConverterOutputStatus firstStatus = AVAudioConverterOutputStatus_Error;
};

StreamResult Stream(const std::vector<float>& input, double rate, uint32_t cycleFrames,
                    uint32_t (*capacityOf)(uint32_t frames, double rate), bool askAgain) {
  auto inFormat = AVAudioFormat::initWithStreamDescription(TapDescription(rate));
  auto outFormat = Format(AVAudioPCMFormatInt16, 48000, 2);
  auto converter = AVAudioConverter::initFromFormat(inFormat, outFormat);
  StreamResult result;
  if (!converter) {
    // A recorded failure and an early return, because the ASSERT macros return without a value and
    // so cannot be used in a function that returns one.
    ADD_FAILURE() << "no converter from " << rate;
    return result;
  }
  const uint32_t total = uint32_t(input.size() / 2);
  // Overwritten by each cycle while the converter lives on. If the converter held on to a pointer
  // into it, later samples would show up in earlier places.
  std::vector<float> cycle(size_t(cycleFrames) * 2);
  bool first = true;
  for (uint32_t start = 0; start < total; start += cycleFrames) {
    // A last cycle may be short: 1000 frames in cycles of 441 go as 441, 441 and 118.
    const uint32_t frames = std::min(cycleFrames, total - start);
    std::copy(input.begin() + 2 * start, input.begin() + 2 * (start + frames), cycle.begin());
    AudioBufferListWith<1> list;
    list.mBuffers[0] = {2, frames * 8, cycle.data()};
    auto view = AVAudioPCMBuffer::initWithPCMFormat(inFormat, list.list());
    // Made once per cycle and outside the inner loop, so that repeated calls do not feed the same
    // frames again but find no data and only drain what was kept.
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
      // An output that is not full means that the converter has nothing more to give for now. With
      // askAgain off, one call per cycle is made whatever is left inside.
      if (!askAgain || output->frameLength() < output->frameCapacity()) break;
    }
  }
  return result;
}

// The cycle's share at 48000 Hz plus 32 frames: 441 frames at 44100 Hz give 480 + 32 = 512. The
// spare frames let a backlog shrink over the following cycles.
uint32_t CaptureCapacity(uint32_t frames, double rate) {
  return uint32_t(frames * 48000.0 / rate) + 32;
}
// Room for a whole stream in one call: 88200 frames at 44100 Hz get (96000 + 32) * 2 = 192064.
uint32_t WholeCapacity(uint32_t frames, double rate) { return CaptureCapacity(frames, rate) * 2; }
uint32_t SmallCapacity(uint32_t, double) { return 100; }

// Power of a real signal at hz (Goertzel), from every other sample starting
// at first (one channel of interleaved stereo).
double Power(const std::vector<int16_t>& stereo, size_t first, double hz, double rate) {
  // The loop is a two-term recursion tuned to hz, and the last two states give the power without a
  // full transform. The result is not scaled by the number of samples, so it may be compared only
  // with powers taken over the same range.
  const double k = 2 * std::cos(2 * kPi * hz / rate);
  double s1 = 0, s2 = 0;
  for (size_t i = first; i < stereo.size(); i += 2) {
    const double s0 = stereo[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Accepts a difference of 1 in the 16-bit value. The size check ends this function but not the
// calling test, and at most five samples are reported, so one shift in the stream does not flood
// the log.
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
  // 200 cycles of 441 frames, each with room for 512 at the output and one call to fill it.
  const StreamResult cycles = Stream(input, 44100, 441, CaptureCapacity, false);
  const StreamResult whole = Stream(input, 44100, 88200, WholeCapacity, true);
  // The first cycle cannot fill its output: 441 frames in are worth 480 out, and there is room for
  // 512.
  EXPECT_EQ(cycles.firstStatus, AVAudioConverterOutputStatus_InputRanDry);

  // Two seconds of input give two seconds of output, less what the filter
  // holds.
  const size_t frames = whole.samples.size() / 2;
  // 88200 * 48000 / 44100 = 96000 frames are the most the input can give.
  EXPECT_LE(frames, 96000u);
  EXPECT_GE(frames, 96000u - 2048);

  // Cycle by cycle comes the same, but for what the converter still keeps
  // after the last cycle (less than a burst of the resampler).
  ASSERT_LE(cycles.samples.size(), whole.samples.size());
  // The assertion before this has to come first, as the comparison below cuts a piece of that
  // length out of the whole stream.
  EXPECT_GE(cycles.samples.size() / 2, frames - 1024);
  ExpectWithinOneStep(cycles.samples,
                      std::vector<int16_t>(whole.samples.begin(),
                                           whole.samples.begin() + cycles.samples.size()));

  // Past the filter's start-up the tone is where it was, in both channels.
  for (size_t channel = 0; channel < 2; ++channel) {
    // Skips 4096 frames, which are 2 * 4096 interleaved samples, and then picks the channel. Among
    // the other frequencies, 1088.4 Hz is where the tone would land if samples were passed on
    // without resampling: 1000 * 48000 / 44100. The factor 1e4 in power is 40 dB.
    const double tone = Power(cycles.samples, 2 * 4096 + channel, 1000, 48000);
    for (double elsewhere : {500.0, 950.0, 1088.4, 1500.0, 3000.0, 12000.0})
      EXPECT_GT(tone, 1e4 * Power(cycles.samples, 2 * 4096 + channel, elsewhere, 48000))
          << channel << " " << elsewhere;
  }
}

// Cycle by cycle at 44100 Hz the converter gives out all but under 12.5 ms
// of what its input is worth: a burst must not wait in the resampler for
// later cycles. libsoxr's default high-quality passband holds back 21 ms. The tone
// keeps its level (0.5 in, 0.5 out).
TEST(AVAudioConverterTest, HoldsBackUnderTwelveMilliseconds) {
  const std::vector<float> input = Sine(1000, 44100, 44100);
  auto inFormat = AVAudioFormat::initWithStreamDescription(TapDescription(44100));
  auto outFormat = Format(AVAudioPCMFormatInt16, 48000, 2);
  for (uint32_t cycleFrames : {256u, 512u, 1024u}) {
    SCOPED_TRACE(cycleFrames);
    auto converter = AVAudioConverter::initFromFormat(inFormat, outFormat);
    ASSERT_NE(converter, nullptr);
    std::vector<int16_t> out;
    uint64_t in = 0;
    for (uint32_t start = 0; start + cycleFrames <= 44100; start += cycleFrames) {
      std::vector<float> cycle(input.begin() + 2 * start,
                               input.begin() + 2 * (start + cycleFrames));
      auto output =
          AVAudioPCMBuffer::initWithPCMFormat(outFormat, CaptureCapacity(cycleFrames, 44100));
      std::optional<NSError> error;
      converter->convertToBuffer(*output, &error, Once(Filled(inFormat, cycle)));
      ASSERT_FALSE(error);
      const std::vector<int16_t> samples = Samples(*output);
      out.insert(out.end(), samples.begin(), samples.end());
      in += cycleFrames;
      EXPECT_LE(double(in) * 48000 / 44100 - double(out.size() / 2), 600) << "at " << in;
    }
    double sum = 0;
    for (size_t i = 2 * 4800; i < out.size(); i += 2) sum += double(out[i]) * out[i];
    const double rms = std::sqrt(sum / double(out.size() / 2 - 4800));
    EXPECT_NEAR(rms, 0.5 * 32768 / std::sqrt(2.0), 0.5 * 32768 / std::sqrt(2.0) * 0.01);
  }
}

// Output buffers smaller than a cycle: what does not fit comes out on the
// next calls, in order, nothing lost or repeated.
TEST(AVAudioConverterTest, SmallOutputLosesNothing) {
  for (double rate : {48000.0, 44100.0}) {
    SCOPED_TRACE(rate);
    const std::vector<float> input = Sine(1000, rate, uint32_t(rate / 4));
    // Cycles of a hundredth of a second. At 48000 Hz, 480 frames go through outputs of 100 and so
    // take five calls: four full ones and one with 80 frames.
    const StreamResult small = Stream(input, rate, uint32_t(rate / 100), SmallCapacity, true);
    const StreamResult whole = Stream(input, rate, uint32_t(rate / 4), WholeCapacity, true);
    ExpectWithinOneStep(small.samples, whole.samples);
    // Exact counts hold only at equal rates. When resampling, the filter keeps some frames, so
    // neither the total nor the first status is fixed beforehand.
    if (rate == 48000) {
      EXPECT_EQ(small.firstStatus, AVAudioConverterOutputStatus_HaveData);
      EXPECT_EQ(small.samples.size(), input.size());
    }
  }
}

// What does not fit stays inside the converter, copied: the block's memory
// is the caller's again once the call returns.
TEST(AVAudioConverterTest, KeptInputOutlivesTheCallersMemory) {
  auto format = Format(AVAudioPCMFormatFloat32, 48000, 2);
  auto outFormat = Format(AVAudioPCMFormatInt16, 48000, 2);
  auto converter = AVAudioConverter::initFromFormat(format, outFormat);
  ASSERT_NE(converter, nullptr);
  const float lsb = 1.0f / 32768;
  float memory[10];
  for (int i = 0; i < 10; ++i) memory[i] = float(i % 2 ? -(i / 2 + 1) : i / 2 + 1) * lsb;
  AudioBufferListWith<1> list;
  list.mBuffers[0] = {2, sizeof memory, memory};
  int calls = 0;
  auto block = Once(AVAudioPCMBuffer::initWithPCMFormat(format, list.list()), &calls);

  auto output = AVAudioPCMBuffer::initWithPCMFormat(outFormat, 3);
  std::optional<NSError> error;
  EXPECT_EQ(converter->convertToBuffer(*output, &error, block),
            AVAudioConverterOutputStatus_HaveData);
  EXPECT_EQ(Samples(*output), (std::vector<int16_t>{1, -1, 2, -2, 3, -3}));
  EXPECT_EQ(calls, 1);
  std::fill(std::begin(memory), std::end(memory), 0.5f);

  // The kept frames come first; the block is asked only once they are out.
  EXPECT_EQ(converter->convertToBuffer(*output, &error, block),
            AVAudioConverterOutputStatus_InputRanDry);
  EXPECT_EQ(Samples(*output), (std::vector<int16_t>{4, -4, 5, -5}));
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
    auto from = Format(AVAudioPCMFormatFloat32, rate, 2);
    auto to = Format(AVAudioPCMFormatInt16, 48000, 2);
    auto converter = AVAudioConverter::initFromFormat(from, to);
    ASSERT_NE(converter, nullptr);
    const uint32_t kBufferFrames = 480;
    int next = 0;
    uint64_t taken = 0;
    AVAudioConverterInputBlock endless = [&](uint32_t, AVAudioConverterInputStatus* status) {
      std::vector<float> samples;
      for (uint32_t f = 0; f < kBufferFrames; ++f, ++next)
        samples.insert(samples.end(), 2, float(next % 30000) / 32768);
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
      const std::vector<int16_t> samples = Samples(*output);
      for (size_t i = 0; i < samples.size(); i += 2) {
        if (rate == 48000) {
          ASSERT_EQ(samples[i], int16_t(given % 30000));
        }
        ++given;
      }
      ASSERT_LE(double(taken) * 48000 / rate - double(given), 48000 / 4 + kBufferFrames + 1024)
          << call;
    }
    EXPECT_EQ(given, 20000u);
  }
}

// ---------------------------------------------------------------- cycles

// Cycle by cycle, whatever the cycles' and output's sizes, the converter
// must give exactly what rounding each sample gives at equal rates, and
// otherwise exactly what libsoxr's high-quality resampler gives (passband to 0.85) for the
// whole stream in one call, interleaved, each sample rounded on its own
// (the converter splits the channels and rounds in vector code).
struct CycleCase {
  double rate;
  uint32_t cycleFrames;
  uint32_t (*capacityOf)(uint32_t frames, double rate);
};

void PrintTo(const CycleCase& c, std::ostream* os) {
  *os << c.rate << " Hz, cycles of " << c.cycleFrames;
}

// x * 2^15 rounded to nearest, ties to even, clipped; NaN gives 0.
int16_t Rounded(float x) {
  // In double the product is exact, so rounding happens once. NaN is handled first because it
  // would pass through min and max, and clipping comes before the cast because a value outside
  // int16 would not survive it. lrint follows the default rounding mode: 2.5 steps give 2, and 1.0
  // gives 32767.
  const double v = double(x) * 32768.0;
  if (std::isnan(v)) return 0;
  return int16_t(std::lrint(std::min(std::max(v, -32768.0), 32767.0)));
}

// input (interleaved stereo at rate) at 48000 Hz in one call, as
// interleaved 16-bit stereo.
std::vector<int16_t> Reference(const std::vector<float>& input, double rate) {
  std::vector<int16_t> result;
  if (rate == 48000) {
    for (float x : input) result.push_back(Rounded(x));
    return result;
  }
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  quality.passband_end = 0.85;
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(rate, 48000, 2, &error, &io, &quality, &runtime);
  const size_t frames = input.size() / 2;
  std::vector<float> out((size_t(frames * 48000 / rate) + 4096) * 2);
  size_t done = 0;
  if (!error)
    error = soxr_process(resampler, input.data(), frames, nullptr, out.data(), out.size() / 2,
                         &done);
  soxr_delete(resampler);
  EXPECT_EQ(error, nullptr);
  for (size_t i = 0; i < 2 * done; ++i) result.push_back(Rounded(out[i]));
  return result;
}

class ConverterCycles : public testing::TestWithParam<CycleCase> {};

TEST_P(ConverterCycles, AgreeBitForBitWithOneCall) {
  const CycleCase& c = GetParam();
  // A loud tone that clips, and at the equal rate values that only the
  // rounding's edges see: ties, NaN, infinities, the clipping bounds.
  std::vector<float> input = Sine(997, c.rate, uint32_t(c.rate / 5));
  for (float& sample : input) sample *= 2.3f;
  if (c.rate == 48000) {
    const float lsb = 1.0f / 32768;
    const float edges[] = {0.5f * lsb, -0.5f * lsb, 1.5f * lsb, -2.5f * lsb,
                           32766.5f * lsb, -1.0f, 1.0f, float(kNaN),
                           float(kInf), float(-kInf), 1e-40f, -0.0f};
    for (size_t i = 0; i < input.size(); i += 7) input[i] = edges[(i / 7) % std::size(edges)];
  }
  const StreamResult cycles = Stream(input, c.rate, c.cycleFrames, c.capacityOf, false);
  const std::vector<int16_t> reference = Reference(input, c.rate);
  ASSERT_FALSE(cycles.samples.empty());
  ASSERT_LE(cycles.samples.size(), reference.size());
  // With room for a cycle's share, what the converter still keeps after the
  // last cycle is less than a burst of the resampler.
  if (c.capacityOf == CaptureCapacity) {
    EXPECT_GE(cycles.samples.size() + 2 * 2048, reference.size());
  }
  for (size_t i = 0; i < cycles.samples.size(); ++i)
    ASSERT_EQ(cycles.samples[i], reference[i]) << "sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    RatesAndCycles, ConverterCycles,
    testing::Values(CycleCase{48000, 1, CaptureCapacity}, CycleCase{48000, 7, CaptureCapacity},
                    CycleCase{48000, 480, CaptureCapacity}, CycleCase{48000, 1024, SmallCapacity},
                    CycleCase{48000, 8192, CaptureCapacity},
                    CycleCase{44100, 1, CaptureCapacity}, CycleCase{44100, 441, CaptureCapacity},
                    CycleCase{44100, 470, SmallCapacity}, CycleCase{44100, 8192, CaptureCapacity},
                    CycleCase{96000, 960, CaptureCapacity}, CycleCase{22050, 256, SmallCapacity}));

TEST(AVAudioConverterTest, FormatMismatchIsAnError) {
  auto in = Format(AVAudioPCMFormatFloat32, 44100, 2);
  auto out = Format(AVAudioPCMFormatInt16, 48000, 2);
  struct Case {
    std::string name;
    std::shared_ptr<AVAudioPCMBuffer> input;
    std::shared_ptr<AVAudioFormat> outputFormat;
  };
  const std::vector<Case> cases = {
      {"input at another rate", Filled(Format(AVAudioPCMFormatFloat32, 48000, 2), {0, 0}), out},
      {"input of another type", AVAudioPCMBuffer::initWithPCMFormat(out, 1), out},
      {"output of another type", Filled(in, {0, 0}), Format(AVAudioPCMFormatFloat32, 48000, 2)},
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
