// SPDX-License-Identifier: MIT
// Arithmetic of one IO cycle on its way to standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vep {

// The output rate, frames per second.
inline constexpr double kOutputRate = 48000.0;

// Room for the output of `frames` input frames at `sampleRate`: the frames
// they make at the output rate, truncated, plus 32 for what the converter
// holds back. Nothing when that is no 32-bit frame count.
std::optional<uint32_t> outputCapacity(uint32_t frames, double sampleRate);

// "ready <rate> Hz\n", with the rate truncated toward zero.
std::string readyLine(double sampleRate);

}  // namespace vep
