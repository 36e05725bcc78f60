// SPDX-License-Identifier: MIT
#include "platform/pipewire/data_path.h"

#include <gtest/gtest.h>

namespace pwb {
namespace {

// How often the data thread wakes the capture queue, and what a burst then
// waits at most past the end of its cycle: its cycle's wait for the wake-up,
// and at a rate that is converted, what the converter holds back, which
// comes out at the end of a later cycle. At most 25 ms wherever one cycle
// and the hold fit in it; else one cycle and the hold.
TEST(DataPathTest, WakesTheCaptureQueueSoonEnoughForABurst) {
  struct Case {
    uint32_t rate;
    uint32_t quantum;
    int cyclesAWake;
  };
  const Case cases[] = {
      {48000, 64, 19},  {48000, 256, 5},  {48000, 1024, 2}, {48000, 2048, 1},
      {48000, 8192, 1}, {44100, 64, 9},   {44100, 128, 4},  {44100, 256, 2},
      {44100, 512, 1},  {44100, 1024, 1}, {44100, 2048, 1}, {96000, 256, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.quantum));
    const int64_t cycleNs = int64_t(c.quantum) * 1'000'000'000 / c.rate;
    int64_t waiting = 0;
    int cycles = 0;
    do {
      waiting += cycleNs;
      ++cycles;
    } while (!wakeDue(waiting, cycleNs, c.rate) && cycles < 1000);
    EXPECT_EQ(cycles, c.cyclesAWake);

    int64_t worstNs = int64_t(cycles - 1) * cycleNs;
    if (c.rate != kStreamRate)
      worstNs += (kConversionHoldNs + cycleNs - 1) / cycleNs * cycleNs;
    const int64_t hold = c.rate == kStreamRate ? 0 : kConversionHoldNs;
    if (cycleNs + hold <= 25'000'000) {
      EXPECT_LE(worstNs, 25'000'000);
    } else {
      EXPECT_LE(worstNs, cycleNs + hold + cycleNs);
    }
  }
}

}  // namespace
}  // namespace pwb
