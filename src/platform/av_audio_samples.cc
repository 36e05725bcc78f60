/*
 * Copies runs of frames between an audio buffer and a flat interleaved array of float or double in
 * which full scale is 1.0. Reading and writing each switch on the buffer's sample format to pick a
 * template instance, and a small layout helper finds the address of each sample.
 * AVAudioConverter::convertToBuffer reads into its scratch arrays, resamples them if the rates
 * differ, and writes the result out. No state is kept between calls and ranges are not checked, so
 * the caller keeps them within the buffers.
 */
#include "platform/av_audio_samples.h"

#include <cmath>

namespace av_audio {

uint32_t BytesPerSample(AVAudioCommonFormat format) {
  switch (format) {
    case AVAudioPCMFormatInt16: return 2;
    case AVAudioPCMFormatFloat32:
    case AVAudioPCMFormatInt32: return 4;
    case AVAudioPCMFormatFloat64: return 8;
    case AVAudioOtherFormat: break;
  }
  return 0;
}

bool SameFormat(const AVAudioFormat& a, const AVAudioFormat& b) {
  return a.commonFormat() == b.commonFormat() && a.sampleRate() == b.sampleRate() &&
         a.channelCount() == b.channelCount() && a.isInterleaved() == b.isInterleaved();
}

// No dither: the tool passes the mix on, and added noise would make an
// unchanged 48 kHz stream differ from its source.
int16_t FloatToInt16(double x) {
  // Full scale is lopsided: -1.0 gives -32768, which fits, while 1.0 gives 32768 and is held at
  // 32767 below.
  double v = x * 32768.0;
  // NaN has to go first: it fails both range tests below and would reach lrint, whose result for
  // it is unspecified.
  if (std::isnan(v)) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  // lrint rounds to nearest, ties to even, in the default rounding mode; the
  // product of a float and 2^15 is exact in a double, so a float input rounds
  // as lrintf would.
  return int16_t(std::lrint(v));
}

namespace {

// Sample (frame, channel) of a buffer: frame after frame in one buffer when
// interleaved, one buffer per channel otherwise.
template <typename Sample>
struct Layout {
  const AudioBufferList* list;
  uint32_t channels;
  bool interleaved;

  Sample* at(uint32_t frame, uint32_t channel) const {
    // Interleaved stereo, frame 3, channel 1: 3 * 2 + 1 = sample 7. The size_t cast keeps the
    // product from wrapping at 32 bits.
    if (interleaved)
      return static_cast<Sample*>(list->mBuffers[0].mData) + size_t(frame) * channels + channel;
    return static_cast<Sample*>(list->mBuffers[channel].mData) + frame;
  }
};

template <typename Sample, typename Out>
void Read(const AVAudioPCMBuffer& buffer, uint32_t first, uint32_t count, Out* out,
          double scale) {
  const AVAudioFormat& format = *buffer.format();
  Layout<const Sample> layout{buffer.audioBufferList(), format.channelCount(),
                              format.isInterleaved()};
  const uint32_t channels = format.channelCount();
  for (uint32_t f = 0; f < count; ++f)
    for (uint32_t c = 0; c < channels; ++c)
      out[size_t(f) * channels + c] = Out(double(*layout.at(first + f, c)) * scale);
}

template <typename Out>
void ReadAny(const AVAudioPCMBuffer& buffer, uint32_t first, uint32_t count, Out* out) {
  if (count == 0) return;
  switch (buffer.format()->commonFormat()) {
    // The scale mirrors FloatToInt16, so 16-bit samples survive a round trip: 16384 becomes 0.5
    // and then 16384 again.
    case AVAudioPCMFormatInt16: Read<int16_t>(buffer, first, count, out, 1.0 / 32768.0); break;
    case AVAudioPCMFormatInt32: Read<int32_t>(buffer, first, count, out, 1.0 / 2147483648.0); break;
    case AVAudioPCMFormatFloat32: Read<float>(buffer, first, count, out, 1.0); break;
    case AVAudioPCMFormatFloat64: Read<double>(buffer, first, count, out, 1.0); break;
    case AVAudioOtherFormat: break;
  }
}

// A one-channel source is repeated in each output channel. Otherwise inChannels must be at least
// the buffer's channel count, or the index runs into the next frame.
template <typename Sample, typename In, typename Convert>
void Write(const In* in, uint32_t inChannels, uint32_t count, AVAudioPCMBuffer& buffer,
           uint32_t first, Convert convert) {
  const AVAudioFormat& format = *buffer.format();
  Layout<Sample> layout{buffer.audioBufferList(), format.channelCount(), format.isInterleaved()};
  const uint32_t channels = format.channelCount();
  for (uint32_t f = 0; f < count; ++f)
    for (uint32_t c = 0; c < channels; ++c)
      *layout.at(first + f, c) = convert(in[size_t(f) * inChannels + (inChannels == 1 ? 0 : c)]);
}

template <typename In>
void WriteAny(const In* in, uint32_t channels, uint32_t count, AVAudioPCMBuffer& buffer,
              uint32_t first) {
  if (count == 0) return;
  switch (buffer.format()->commonFormat()) {
    case AVAudioPCMFormatInt16:
      Write<int16_t>(in, channels, count, buffer, first,
                     [](In x) { return FloatToInt16(double(x)); });
      break;
    case AVAudioPCMFormatFloat32:
      Write<float>(in, channels, count, buffer, first, [](In x) { return float(x); });
      break;
    // Nothing is written for other formats; initFromFormat accepts only the two above as output.
    default: break;
  }
}

}  // namespace

void ReadFrames(const AVAudioPCMBuffer& buffer, uint32_t first, uint32_t count, float* out) {
  ReadAny(buffer, first, count, out);
}

// Used at equal rates: a double holds a 32-bit integer sample exactly, so it is rounded once, on
// output, and not twice.
void ReadFrames(const AVAudioPCMBuffer& buffer, uint32_t first, uint32_t count, double* out) {
  ReadAny(buffer, first, count, out);
}

void WriteFrames(const float* in, uint32_t channels, uint32_t count, AVAudioPCMBuffer& buffer,
                 uint32_t first) {
  WriteAny(in, channels, count, buffer, first);
}

void WriteFrames(const double* in, uint32_t channels, uint32_t count, AVAudioPCMBuffer& buffer,
                 uint32_t first) {
  WriteAny(in, channels, count, buffer, first);
}

}  // namespace av_audio
