// SPDX-License-Identifier: MIT
#include "platform/pipewire/cycle_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace pwb {
namespace {

constexpr uint32_t kRate = 48000;
// Cycles of 20 ms: 960 frames at 48000 Hz, 882 at 44100 Hz.
constexpr uint64_t kCycle = 960;
constexpr uint64_t kCycle44 = 882;
constexpr uint64_t kRing = 96000;  // 2 s, as a capture's at 48000 Hz

// Monotonic nanoseconds ms after an arbitrary start.
constexpr int64_t at(int64_t ms) { return 1'000'000'000'000 + ms * 1'000'000; }

struct Step {
  uint32_t clockId;
  int64_t startMs;
  uint64_t position;
  uint64_t duration;
  uint32_t clockRate;
  // Where the capture queue's silence has moved the stream to before the
  // cycle; 0: it gave none.
  int64_t keeperMs;
  // Expected.
  uint64_t silence;
  uint32_t trimmed;
  int64_t coveredMs;  // where the stream stands after the cycle
};

struct Case {
  std::string name;
  bool joining;      // the capture continues a stream that stands at coveredMs
  int64_t coveredMs;
  uint64_t ring;
  std::vector<Step> steps;
};

// A capture's cycles in turn, as the data thread times them: the capture
// queue's silence, where a step has some, lands before the cycle reads the
// stream's clock.
void run(const Case& c) {
  CycleClock state;
  state.joining = c.joining;
  std::atomic<int64_t> covered{c.joining ? at(c.coveredMs) : 0};
  int64_t lastEnd = at(0);  // the capture's start
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE("cycle " + std::to_string(i));
    if (s.keeperMs != 0) covered.store(at(s.keeperMs));
    const CycleFacts facts{s.clockId, uint64_t(at(s.startMs)), s.position, s.duration,
                           s.clockRate};
    CycleTime t = timeCycle(facts, lastEnd, covered.load(), kRate, c.ring, state);
    claimCycle(covered, kRate, state, t);
    EXPECT_EQ(t.silence, s.silence);
    EXPECT_EQ(t.trimmed, s.trimmed);
    EXPECT_EQ(t.frames, uint32_t(s.duration));
    EXPECT_EQ(covered.load(), s.coveredMs == 0 ? 0 : at(s.coveredMs));
    if (t.endsAt != 0) lastEnd = t.endsAt;
  }
}

class CycleTimeCase : public ::testing::TestWithParam<Case> {};

TEST_P(CycleTimeCase, OwesSilenceAndDropsFramesAsTheClockSays) { run(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cycles, CycleTimeCase,
    ::testing::Values(
        Case{"CyclesInStepOweNothing", false, 0, kRing,
             {{1, 0, 0, kCycle, kRate, 0, 0, 0, 20},
              {1, 20, 960, kCycle, kRate, 0, 0, 0, 40},
              {1, 40, 1920, kCycle, kRate, 0, 0, 0, 60}}},
        Case{"ASkippedCycleIsOwedAsSilence", false, 0, kRing,
             {{1, 0, 0, kCycle, kRate, 0, 0, 0, 20},
              {1, 40, 1920, kCycle, kRate, 0, kCycle, 0, 60}}},
        Case{"AGapLongerThanTheRingIsOwedInFull", false, 0, kRing,
             {{1, 0, 0, kCycle, kRate, 0, 0, 0, 20},
              {1, 10'020, 960 + 480'000, kCycle, kRate, 0, 480'000, 0, 10'040}}},
        Case{"ACaptureThatTakesOverOwesTheSpanSinceTheStreamsEnd", true, 0, kRing,
             {{7, 5'000, 123, kCycle, kRate, 0, 240'000, 0, 5'020}}},
        // A driver that catches up with the cycles a frozen server missed,
        // each in its own past time: all of the second before is the
        // stream's already, more than the ring holds.
        Case{"ACaptureThatTakesOverADriverBehindDropsWhatTheStreamHas", true, 1'000, 1'000,
             {{7, 0, 0, kCycle, kRate, 0, 0, kCycle, 1'000},
              {7, 20, 960, kCycle, kRate, 0, 0, kCycle, 1'000}}},
        // The server froze for 100 ms and the capture queue filled the gap:
        // the cycles it owes are in the stream already.
        Case{"TheKeepersSilenceStandsForASkippedSpan", false, 0, kRing,
             {{1, 0, 0, kCycle, kRate, 0, 0, 0, 20},
              {1, 120, 960 + 4'800, kCycle, kRate, 120, 0, 0, 140}}},
        // The capture queue gave 30 ms of silence past a cycle that then
        // came on time by the clock: that much of what follows is dropped.
        Case{"FramesAheadAfterTheKeepersSilenceComeOffWhatFollows", false, 0, kRing,
             {{1, 0, 0, kCycle, kRate, 0, 0, 0, 20},
              {1, 20, 960, kCycle, kRate, 50, 0, kCycle, 50},
              {1, 40, 1920, kCycle, kRate, 0, 0, 480, 60},
              {1, 60, 2880, kCycle, kRate, 0, 0, 0, 80}}},
        // Its position counts from its own start: by the start time alone,
        // also when that is off by less than half a cycle.
        Case{"ANewDriverThatStartsLateIsOwedByTheStartTime", false, 0, kRing,
             {{1, 0, 0, kCycle, kRate, 0, 0, 0, 20},
              {2, 25, 5, kCycle, kRate, 0, 240, 0, 45}}},
        Case{"ANewDriverThatStartsBeforeTheLastCycleEndedGivesWhatIsPastIt", false, 0, kRing,
             {{1, 0, 0, kCycle, kRate, 0, 0, 0, 20},
              {2, 15, 0, kCycle, kRate, 0, 0, 240, 35}}},
        // What is ahead stands for as much of a skipped cycle.
        Case{"ASkippedCycleOwesWhatTheStreamDoesNotHaveAhead", false, 0, kRing,
             {{1, 0, 0, kCycle, kRate, 0, 0, 0, 20},
              {2, -10, 0, kCycle, kRate, 0, 0, kCycle, 20},
              {2, 30, 1920, kCycle, kRate, 0, 480, 0, 50}}},
        // A timer-driven sink whose quantum changes: the position says a
        // cycle was skipped, the start time that none was.
        Case{"APositionThatJumpsOnACycleOnTimeOwesNothing", false, 0, kRing,
             {{1, 0, 0, kCycle, kRate, 0, 0, 0, 20},
              {1, 20, 1920, kCycle, kRate, 0, 0, 0, 40}}},
        Case{"ACycleRunEarlyGivesOnlyWhatIsPastTheLastEnd", false, 0, kRing,
             {{1, 0, 0, kCycle, kRate, 0, 0, 0, 20},
              {1, 10, 960, kCycle, kRate, 0, 0, 480, 30}}},
        // At 44100 Hz the silence is counted in our rate, and frames ahead
        // come off the next cycle in the graph's.
        Case{"AtAnotherRateSilenceIsOursAndDroppedFramesTheGraphs", false, 0, kRing,
             {{1, 0, 0, kCycle44, 44100, 0, 0, 0, 20},
              {1, 40, 2 * kCycle44, kCycle44, 44100, 0, kCycle, 0, 60},
              {1, 60, 3 * kCycle44, kCycle44, 44100, 70, 0, 0, 80},
              {1, 80, 4 * kCycle44, kCycle44, 44100, 0, 0, 441, 100}}},
        Case{"AClockWithoutARateLeavesTheStreamsClockAlone", false, 0, kRing,
             {{1, 0, 0, kCycle, 0, 0, 0, 0, 0}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// The capture queue gives silence in whole frames of ours, so its end falls
// short of the nanosecond where the last of them ends: it is counted to the
// frame all the same.
TEST(CycleTime, TheKeepersSilenceIsCountedToTheFrame) {
  for (uint64_t given : {1u, 7u, 4'801u}) {
    SCOPED_TRACE(std::to_string(given) + " frames");
    CycleClock state;
    std::atomic<int64_t> covered{0};
    CycleTime first = timeCycle({1, uint64_t(at(0)), 0, kCycle, kRate}, at(0), 0, kRate, kRing, state);
    claimCycle(covered, kRate, state, first);
    covered.store(at(20) + int64_t(given * 1'000'000'000 / kRate));
    uint64_t trimmed = 0;
    int64_t lastEnd = first.endsAt;
    for (uint64_t position = kCycle; position <= 10 * kCycle; position += kCycle) {
      CycleTime t = timeCycle({1, uint64_t(lastEnd), position, kCycle, kRate}, lastEnd,
                              covered.load(), kRate, kRing, state);
      claimCycle(covered, kRate, state, t);
      trimmed += t.trimmed;
      lastEnd = t.endsAt;
    }
    EXPECT_EQ(trimmed, given);
  }
}

// The capture queue gives silence between the data thread's load of the
// stream's clock and its swap: the swap fails, and the retry takes what
// the silence covered off the cycle, once.
TEST(CycleTime, ASilenceThatLandsDuringTheClaimIsTakenOffOnce) {
  struct Race {
    const char* name;
    int64_t firstMs;  // where the first attempt found the stream
    int64_t thenMs;   // where the silence had moved it by the swap
    uint64_t silence;
    uint32_t trimmed;
    int64_t coveredMs;
  };
  // The cycle after a skipped one: 20 ms owed, 20 ms of frames.
  for (const Race& r : {Race{"part of the skipped cycle", 20, 30, 480, 0, 60},
                        Race{"all of it and part of the cycle", 20, 50, 0, 480, 60},
                        Race{"past the cycle's end", 20, 70, 0, kCycle, 70},
                        Race{"twice", 30, 50, 0, 480, 60}}) {
    SCOPED_TRACE(r.name);
    CycleClock state;
    std::atomic<int64_t> covered{0};
    CycleTime first = timeCycle({1, uint64_t(at(0)), 0, kCycle, kRate}, at(0), 0, kRate, kRing, state);
    claimCycle(covered, kRate, state, first);
    ASSERT_EQ(covered.load(), at(20));

    CycleTime t =
        timeCycle({1, uint64_t(at(40)), 1920, kCycle, kRate}, first.endsAt, covered.load(), kRate, kRing, state);
    settleCycle(t, at(r.firstMs), kRate, state);  // the attempt that fails
    covered.store(at(r.thenMs));
    claimCycle(covered, kRate, state, t);
    EXPECT_EQ(t.silence, r.silence);
    EXPECT_EQ(t.trimmed, r.trimmed);
    EXPECT_EQ(covered.load(), at(r.coveredMs));
    // Nothing is taken off twice: the next cycle owes and drops what the
    // clock says, past what this one left ahead.
    const uint64_t leftAhead = state.ahead;
    CycleTime next =
        timeCycle({1, uint64_t(at(60)), 2880, kCycle, kRate}, t.endsAt, covered.load(), kRate, kRing, state);
    claimCycle(covered, kRate, state, next);
    EXPECT_EQ(next.silence, 0u);
    EXPECT_EQ(next.trimmed, uint32_t(leftAhead));
  }
}

}  // namespace
}  // namespace pwb
