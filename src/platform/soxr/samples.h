// SPDX-License-Identifier: MIT
// Sample reading and writing shared by the PCM buffer and the converter:
// any of the common PCM formats in, 16-bit integer or 32-bit float out.
#pragma once

#include <cstdint>

#include "platform/av_audio.h"

namespace av_audio {

// Bytes of one sample of a common PCM format; 0 for AVAudioOtherFormat.
uint32_t BytesPerSample(AVAudioCommonFormat format);

// Same sample type, rate, channel count and layout.
bool SameFormat(const AVAudioFormat& a, const AVAudioFormat& b);

// A float in [-1, 1) as a 16-bit sample: x * 32768 rounded to nearest, ties
// to even, clipped to [-32768, 32767]; NaN gives 0.
int16_t FloatToInt16(double x);

// The interleaved float samples of buffer, when its samples are interleaved
// 32-bit floats; null otherwise.
const float* InterleavedFloats(const AVAudioPCMBuffer& buffer);

// count frames of buffer from frame first, as interleaved samples scaled to
// [-1, 1) (integers are divided by 2^15 or 2^31).
void ReadFrames(const AVAudioPCMBuffer& buffer, uint32_t first, uint32_t count,
                double* out);

// count frames of buffer from frame first as one run of floats per channel,
// scaled as ReadFrames does: channels[c] points into the buffer itself when
// it holds floats in one buffer per channel, and otherwise at scratch +
// c * stride, where the samples are copied.
void ChannelFloats(const AVAudioPCMBuffer& buffer, uint32_t first, uint32_t count,
                   float* scratch, size_t stride, const float** channels);

// count interleaved frames of channels channels (1, or the buffer's count;
// at most 2, as the converter takes)
// into buffer from frame first; a single channel goes to every channel of
// the buffer. The buffer's samples must be Int16 or Float32.
void WriteFrames(const float* in, uint32_t channels, uint32_t count,
                 AVAudioPCMBuffer& buffer, uint32_t first);
void WriteFrames(const double* in, uint32_t channels, uint32_t count,
                 AVAudioPCMBuffer& buffer, uint32_t first);

// The same from one run of floats per channel, in[c] for channel c.
void WriteChannels(const float* const* in, uint32_t channels, uint32_t count,
                   AVAudioPCMBuffer& buffer, uint32_t first);

}  // namespace av_audio
