// SPDX-License-Identifier: MIT
#include "capture/sample_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vep {
namespace {

TEST(OutputCapacity, IsTheFramesAtTheOutputRateTruncatedPlus32) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint32_t frames;
    double rate;
    std::optional<uint32_t> capacity;
  };
  // For 441 frames at 44100 the output is 441 × 48000 / 44100 = 480 frames, and 480 + 32 = 512.
  // Rows without a capacity are cycles that Tap::convert drops.
  const Case cases[] = {
      {512, 48000, 544},
      {441, 44100, 512},
      {470, 44100, 543},  // 511.56... truncates to 511
      {1, 96000, 32},     // 0.5 truncates to 0
      {1, -96000, 32},    // -0.5 is above -1 and truncates to 0
      {480, -48000, std::nullopt},  // -480
      {1, -48000, std::nullopt},    // exactly -1
      {1, 0.0, std::nullopt},       // infinite
      {1, nan, std::nullopt},
      {1, inf, 32},                                   // 0
      {UINT32_MAX, 48000, std::nullopt},              // t + 32 overflows
      {UINT32_MAX - 32, 48000, UINT32_MAX},           // the largest that fits
      {UINT32_MAX - 31, 48000, std::nullopt},
      {4294967295u, 47999.0, std::nullopt},           // x beyond 2^32
  };
  for (const Case& c : cases)
    EXPECT_EQ(outputCapacity(c.frames, c.rate), c.capacity) << c.frames << " at " << c.rate;
}

TEST(ReadyLine, NamesTheRateTruncatedTowardZero) {
  struct Case {
    double rate;
    const char* line;
  };
  // Infinity is held at the largest 64-bit value, because casting it directly would be undefined.
  const Case cases[] = {
      {48000, "ready 48000 Hz\n"},
      {44100, "ready 44100 Hz\n"},
      {44100.99, "ready 44100 Hz\n"},
      {-0.5, "ready 0 Hz\n"},
      {-22050.7, "ready -22050 Hz\n"},
      {std::numeric_limits<double>::quiet_NaN(), "ready 0 Hz\n"},
      {std::numeric_limits<double>::infinity(), "ready 9223372036854775807 Hz\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(readyLine(c.rate), c.line) << c.rate;
}

}  // namespace
}  // namespace vep
