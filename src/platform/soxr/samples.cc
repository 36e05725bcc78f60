// SPDX-License-Identifier: MIT
#include "platform/soxr/samples.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  double v = x * 32768.0;
  v = std::isnan(v) ? 0.0 : std::min(std::max(v, -32768.0), 32767.0);
  // Adding and taking away 1.5 * 2^52 leaves v rounded to an integer in the
  // current rounding mode (to nearest, ties to even, by default), as lrint
  // does, but without a library call per sample. The product of a float and
  // 2^15 is exact in a double, so a float input rounds as lrintf would.
  constexpr double kRound = 6755399441055744.0;
  return int16_t((v + kRound) - kRound);
}

namespace {

#if defined(__SSE2__)
// Written with SSE2 intrinsics (every x86-64 has them) because the compiler
// does not vectorise FloatToInt16's scalar form. NaN is masked to 0 and the
// value clamped before the conversion, which rounds in the current rounding
// mode as FloatToInt16's addition does; for floats the product with 2^15 is
// exact in a float too, so the results are the scalar ones.

// x × 2^15, NaN as 0, clamped to the 16-bit range.
inline __m128 Scaled(__m128 x) {
  const __m128 v = _mm_mul_ps(x, _mm_set1_ps(32768.0f));
  return _mm_min_ps(_mm_max_ps(_mm_and_ps(v, _mm_cmpord_ps(v, v)), _mm_set1_ps(-32768.0f)),
                    _mm_set1_ps(32767.0f));
}

inline __m128d Scaled(__m128d x) {
  const __m128d v = _mm_mul_pd(x, _mm_set1_pd(32768.0));
  return _mm_min_pd(_mm_max_pd(_mm_and_pd(v, _mm_cmpord_pd(v, v)), _mm_set1_pd(-32768.0)),
                    _mm_set1_pd(32767.0));
}

// Eight samples as 16-bit integers.
inline __m128i Rounded8(const float* in) {
  return _mm_packs_epi32(_mm_cvtps_epi32(Scaled(_mm_loadu_ps(in))),
                         _mm_cvtps_epi32(Scaled(_mm_loadu_ps(in + 4))));
}

inline __m128i Rounded4(const double* in) {
  return _mm_unpacklo_epi64(_mm_cvtpd_epi32(Scaled(_mm_loadu_pd(in))),
                            _mm_cvtpd_epi32(Scaled(_mm_loadu_pd(in + 2))));
}

inline __m128i Rounded8(const double* in) {
  return _mm_packs_epi32(Rounded4(in), Rounded4(in + 4));
}
#endif

// FloatToInt16 over count samples, eight at a time where SSE2 is there.
template <typename In>
void ToInt16Run(const In* in, size_t count, int16_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= count; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Rounded8(in + i));
#endif
  for (; i < count; ++i) out[i] = FloatToInt16(double(in[i]));
}

// Where channel c of a buffer starts, and the distance from one of its
// samples to the next: frame after frame in one buffer when interleaved, one
// buffer per channel otherwise.
template <typename Sample>
Sample* ChannelStart(const AVAudioPCMBuffer& buffer, uint32_t c, size_t* stride) {
  const AVAudioFormat& format = *buffer.format();
  const AudioBufferList* list = buffer.audioBufferList();
  if (format.isInterleaved()) {
    *stride = format.channelCount();
    return static_cast<Sample*>(list->mBuffers[0].mData) + c;
  }
  *stride = 1;
  return static_cast<Sample*>(list->mBuffers[c].mData);
}

// Sample f of channel c goes to out[f * frameStride + c * channelStride].
template <typename Sample, typename Out>
void Read(const AVAudioPCMBuffer& buffer, uint32_t first, uint32_t count, Out* out,
          size_t frameStride, size_t channelStride, double scale) {
  const uint32_t channels = buffer.format()->channelCount();
  for (uint32_t c = 0; c < channels; ++c) {
    size_t stride = 0;
    const Sample* from = ChannelStart<const Sample>(buffer, c, &stride) + first * stride;
    Out* to = out + c * channelStride;
    for (uint32_t f = 0; f < count; ++f)
      to[f * frameStride] = Out(double(from[f * stride]) * scale);
  }
}

template <typename Out>
void ReadAny(const AVAudioPCMBuffer& buffer, uint32_t first, uint32_t count, Out* out,
             size_t frameStride, size_t channelStride) {
  if (count == 0) return;
  const size_t a = frameStride;
  const size_t b = channelStride;
  switch (buffer.format()->commonFormat()) {
    case AVAudioPCMFormatInt16: Read<int16_t>(buffer, first, count, out, a, b, 1.0 / 32768.0); break;
    case AVAudioPCMFormatInt32:
      Read<int32_t>(buffer, first, count, out, a, b, 1.0 / 2147483648.0);
      break;
    case AVAudioPCMFormatFloat32: Read<float>(buffer, first, count, out, a, b, 1.0); break;
    case AVAudioPCMFormatFloat64: Read<double>(buffer, first, count, out, a, b, 1.0); break;
    case AVAudioOtherFormat: break;
  }
}

// Interleaved stereo floats as one run per channel.
void Deinterleave2(const float* in, uint32_t count, float* left, float* right) {
  uint32_t f = 0;
#if defined(__SSE2__)
  for (; f + 4 <= count; f += 4) {
    const __m128 a = _mm_loadu_ps(in + 2 * f);
    const __m128 b = _mm_loadu_ps(in + 2 * f + 4);
    _mm_storeu_ps(left + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(right + f, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
#endif
  for (; f < count; ++f) {
    left[f] = in[2 * f];
    right[f] = in[2 * f + 1];
  }
}

// Two runs of floats as interleaved 16-bit stereo, rounded as FloatToInt16.
void ToInt16Stereo(const float* left, const float* right, uint32_t count, int16_t* out) {
  uint32_t f = 0;
#if defined(__SSE2__)
  for (; f + 8 <= count; f += 8) {
    const __m128i l = Rounded8(left + f);
    const __m128i r = Rounded8(right + f);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * f), _mm_unpacklo_epi16(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * f + 8), _mm_unpackhi_epi16(l, r));
  }
#endif
  for (; f < count; ++f) {
    out[2 * f] = FloatToInt16(double(left[f]));
    out[2 * f + 1] = FloatToInt16(double(right[f]));
  }
}

// Channel c of the buffer takes sample f from from[c or 0 when there is one
// source channel][f * fromStride].
template <typename Sample, typename In, typename Convert>
void Write(const In* const* from, uint32_t inChannels, size_t fromStride, uint32_t count,
           AVAudioPCMBuffer& buffer, uint32_t first, Convert convert) {
  const uint32_t channels = buffer.format()->channelCount();
  for (uint32_t c = 0; c < channels; ++c) {
    size_t stride = 0;
    Sample* to = ChannelStart<Sample>(buffer, c, &stride) + first * stride;
    const In* in = from[inChannels == 1 ? 0 : c];
    for (uint32_t f = 0; f < count; ++f) to[f * stride] = convert(in[f * fromStride]);
  }
}

template <typename In>
void WriteSome(const In* const* from, uint32_t inChannels, size_t fromStride, uint32_t count,
               AVAudioPCMBuffer& buffer, uint32_t first) {
  switch (buffer.format()->commonFormat()) {
    case AVAudioPCMFormatInt16:
      Write<int16_t>(from, inChannels, fromStride, count, buffer, first,
                     [](In x) { return FloatToInt16(double(x)); });
      break;
    case AVAudioPCMFormatFloat32:
      Write<float>(from, inChannels, fromStride, count, buffer, first,
                   [](In x) { return float(x); });
      break;
    default: break;
  }
}

// The buffer's channel count, when it is no more than a converter serves.
constexpr uint32_t kMaxChannels = 2;

template <typename In>
void WriteAny(const In* in, uint32_t channels, uint32_t count, AVAudioPCMBuffer& buffer,
              uint32_t first) {
  if (count == 0 || channels > kMaxChannels) return;
  const AVAudioFormat& format = *buffer.format();
  if (format.commonFormat() == AVAudioPCMFormatInt16 && format.isInterleaved() &&
      format.channelCount() == channels) {
    // Frame for frame the same layout: one run over all samples.
    int16_t* to = static_cast<int16_t*>(buffer.audioBufferList()->mBuffers[0].mData);
    ToInt16Run(in, size_t(count) * channels, to + size_t(first) * channels);
    return;
  }
  const In* from[kMaxChannels] = {in, in + 1};
  WriteSome(from, channels, channels, count, buffer, first);
}

}  // namespace

const float* InterleavedFloats(const AVAudioPCMBuffer& buffer) {
  const AVAudioFormat& format = *buffer.format();
  if (format.commonFormat() != AVAudioPCMFormatFloat32 || !format.isInterleaved()) return nullptr;
  return static_cast<const float*>(buffer.audioBufferList()->mBuffers[0].mData);
}

void ReadFrames(const AVAudioPCMBuffer& buffer, uint32_t first, uint32_t count, double* out) {
  ReadAny(buffer, first, count, out, buffer.format()->channelCount(), 1);
}

void ChannelFloats(const AVAudioPCMBuffer& buffer, uint32_t first, uint32_t count,
                   float* scratch, size_t stride, const float** channels) {
  const AVAudioFormat& format = *buffer.format();
  const uint32_t n = format.channelCount();
  if (format.commonFormat() == AVAudioPCMFormatFloat32 && !format.isInterleaved()) {
    for (uint32_t c = 0; c < n; ++c)
      channels[c] = static_cast<const float*>(buffer.audioBufferList()->mBuffers[c].mData) + first;
    return;
  }
  for (uint32_t c = 0; c < n; ++c) channels[c] = scratch + c * stride;
  if (const float* floats = InterleavedFloats(buffer); floats && n == 2)
    Deinterleave2(floats + size_t(first) * 2, count, scratch, scratch + stride);
  else
    ReadAny(buffer, first, count, scratch, 1, stride);
}

void WriteFrames(const float* in, uint32_t channels, uint32_t count, AVAudioPCMBuffer& buffer,
                 uint32_t first) {
  WriteAny(in, channels, count, buffer, first);
}

void WriteFrames(const double* in, uint32_t channels, uint32_t count, AVAudioPCMBuffer& buffer,
                 uint32_t first) {
  WriteAny(in, channels, count, buffer, first);
}

void WriteChannels(const float* const* in, uint32_t channels, uint32_t count,
                   AVAudioPCMBuffer& buffer, uint32_t first) {
  if (count == 0 || channels > kMaxChannels) return;
  const AVAudioFormat& format = *buffer.format();
  if (format.commonFormat() == AVAudioPCMFormatInt16 && format.isInterleaved() &&
      format.channelCount() == 2) {
    int16_t* to = static_cast<int16_t*>(buffer.audioBufferList()->mBuffers[0].mData);
    ToInt16Stereo(in[0], in[channels == 1 ? 0 : 1], count, to + size_t(first) * 2);
    return;
  }
  WriteSome(in, channels, 1, count, buffer, first);
}

}  // namespace av_audio
