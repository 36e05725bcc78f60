// SPDX-License-Identifier: MIT
#include "platform/pipewire/rate_match.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace pwb {
namespace {

constexpr uint32_t kOurRate = 48000;
constexpr double kPi = 3.14159265358979323846;

struct Segment {
  uint32_t rate;  // 0: ours
  uint32_t cycles;
};

// Cycles of 1024 frames of a 1 kHz tone at each segment's rate, through one
// RateMatch: what comes out, and how long it should be at our rate.
std::vector<float> through(const std::vector<Segment>& segments, double* expectedFrames) {
  RateMatch match(kOurRate);
  std::vector<float> out, cycle(1024 * 2);
  *expectedFrames = 0;
  double phase = 0;
  for (const Segment& segment : segments) {
    const uint32_t rate = segment.rate == 0 ? kOurRate : segment.rate;
    for (uint32_t c = 0; c < segment.cycles; ++c) {
      for (size_t i = 0; i < 1024; ++i, phase += 2 * kPi * 1000 / rate)
        cycle[2 * i] = cycle[2 * i + 1] = float(0.5 * std::sin(phase));
      match.take(cycle.data(), 1024, segment.rate, out);
      *expectedFrames += 1024.0 * kOurRate / rate;
    }
  }
  return out;
}

// However the graph's rate goes, what comes out lasts as long as what went
// in, once a cycle at our rate has followed: no frame is lost or made up.
TEST(RateMatch, KeepsTimeAcrossRateChanges) {
  struct Case {
    const char* what;
    std::vector<Segment> segments;
  };
  const Case cases[] = {
      {"our rate throughout", {{0, 50}}},
      {"44.1 kHz, then ours", {{0, 10}, {44100, 100}, {0, 10}}},
      {"96 kHz, then 44.1, then ours", {{96000, 60}, {44100, 60}, {0, 5}}},
      {"ours, 32 kHz, ours, 32 kHz, ours", {{0, 5}, {32000, 30}, {0, 5}, {32000, 30}, {0, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double expected = 0;
    std::vector<float> out = through(c.segments, &expected);
    // A resampler rounds each segment's length to a frame.
    EXPECT_NEAR(double(out.size() / 2), expected, 4.0);
  }
}

// At our rate the cycle goes on as it came; at another rate the tone keeps
// its pitch: a 1 kHz tone repeats every 48 frames at our rate.
TEST(RateMatch, PassesOurRateAndKeepsPitchAtAnother) {
  double expected = 0;
  std::vector<float> same = through({{0, 2}}, &expected);
  ASSERT_EQ(same.size(), 2u * 2048);
  EXPECT_FLOAT_EQ(same[2 * 12], float(0.5 * std::sin(2 * kPi * 1000 * 12 / kOurRate)));

  std::vector<float> other = through({{44100, 40}, {0, 1}}, &expected);
  ASSERT_GT(other.size(), 2u * 20000);
  double worst = 0;
  for (size_t i = 10000; i < 20000; ++i)
    worst = std::max(worst, double(std::abs(other[2 * (i + 48)] - other[2 * i])));
  EXPECT_LT(worst, 0.01);
}

}  // namespace
}  // namespace pwb
