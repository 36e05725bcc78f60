// SPDX-License-Identifier: MIT
#include "platform/soxr/samples.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace av_audio {

// No dither: the tool passes the mix on, and added noise would make an
// unchanged 48 kHz stream differ from its source.
int16_t FloatToInt16(float x) {
  double v = double(x) * 32768.0;
  v = std::isnan(v) ? 0.0 : std::min(std::max(v, -32768.0), 32767.0);
  // Adding and taking away 1.5 * 2^52 leaves v rounded to an integer in the
  // current rounding mode (to nearest, ties to even, by default), as lrint
  // does, but without a library call per sample. The product of a float and
  // 2^15 is exact in a double.
  constexpr double kRound = 6755399441055744.0;
  return int16_t((v + kRound) - kRound);
}

namespace {

#if defined(__SSE2__)
// Written with SSE2 intrinsics (every x86-64 has them) because the compiler
// does not vectorise FloatToInt16's scalar form. NaN is masked to 0 and the
// value clamped before the conversion, which rounds in the current rounding
// mode as FloatToInt16's addition does; the product with 2^15 is exact in a
// float too, so the results are the scalar ones.

// Eight samples as 16-bit integers.
inline __m128i Rounded8(const float* in) {
  auto rounded4 = [](__m128 x) {
    const __m128 v = _mm_mul_ps(x, _mm_set1_ps(32768.0f));
    return _mm_cvtps_epi32(
        _mm_min_ps(_mm_max_ps(_mm_and_ps(v, _mm_cmpord_ps(v, v)), _mm_set1_ps(-32768.0f)),
                   _mm_set1_ps(32767.0f)));
  };
  return _mm_packs_epi32(rounded4(_mm_loadu_ps(in)), rounded4(_mm_loadu_ps(in + 4)));
}
#endif

}  // namespace

void ToInt16(const float* in, size_t count, int16_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= count; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Rounded8(in + i));
#endif
  for (; i < count; ++i) out[i] = FloatToInt16(in[i]);
}

void Deinterleave2(const float* in, size_t count, float* left, float* right) {
  size_t f = 0;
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

void ToInt16Stereo(const float* left, const float* right, size_t count, int16_t* out) {
  size_t f = 0;
#if defined(__SSE2__)
  for (; f + 8 <= count; f += 8) {
    const __m128i l = Rounded8(left + f);
    const __m128i r = Rounded8(right + f);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * f), _mm_unpacklo_epi16(l, r));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * f + 8), _mm_unpackhi_epi16(l, r));
  }
#endif
  for (; f < count; ++f) {
    out[2 * f] = FloatToInt16(left[f]);
    out[2 * f + 1] = FloatToInt16(right[f]);
  }
}

}  // namespace av_audio
