// SPDX-License-Identifier: MIT
// The converter's sample work outside the resampler: stereo floats split
// into one run per channel, and floats rounded to 16 bits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace av_audio {

// A float in [-1, 1) as a 16-bit sample: x * 32768 rounded to nearest, ties
// to even, clipped to [-32768, 32767]; NaN gives 0.
int16_t FloatToInt16(float x);

// FloatToInt16 of count samples.
void ToInt16(const float* in, size_t count, int16_t* out);

// count interleaved stereo frames as one run per channel.
void Deinterleave2(const float* in, size_t count, float* left, float* right);

// count frames of two runs as interleaved 16-bit stereo, rounded as
// FloatToInt16.
void ToInt16Stereo(const float* left, const float* right, size_t count, int16_t* out);

}  // namespace av_audio
