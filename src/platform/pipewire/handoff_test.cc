// SPDX-License-Identifier: MIT
#include "platform/pipewire/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

namespace pwb {
namespace {

// A cycle of frames whose every sample is value.
std::vector<float> cycleOf(uint32_t frames, float value) {
  return std::vector<float>(size_t(frames) * CycleHandoff::kChannels, value);
}

// Every cycle waiting; *lostFrames adds up what was overwritten before them.
std::vector<std::vector<float>> drain(CycleHandoff& handoff, uint64_t* lostFrames = nullptr) {
  std::vector<std::vector<float>> cycles;
  std::vector<float> cycle;
  uint64_t lost = 0;
  while (handoff.pop(cycle, &lost)) {
    cycles.push_back(cycle);
    if (lostFrames) *lostFrames += lost;
  }
  return cycles;
}

TEST(CycleHandoff, DeliversCyclesInOrderWithTheirSizes) {
  CycleHandoff handoff(64, 8);
  handoff.push(cycleOf(3, 1).data(), 3);
  handoff.push(cycleOf(10, 2).data(), 10);
  handoff.push(cycleOf(1, 3).data(), 1);

  auto cycles = drain(handoff);
  ASSERT_EQ(cycles.size(), 3u);
  EXPECT_EQ(cycles[0], cycleOf(3, 1));
  EXPECT_EQ(cycles[1], cycleOf(10, 2));
  EXPECT_EQ(cycles[2], cycleOf(1, 3));
  EXPECT_EQ(handoff.dropped(), 0u);
}

TEST(CycleHandoff, KeepsLeftAndRightAcrossTheRingsEnd) {
  // 5-frame cycles in a 12-frame ring, the consumer a cycle behind, so that
  // the producer never finds the ring empty: the third one wraps, and so on.
  CycleHandoff handoff(12, 4);
  std::vector<float> cycle;
  std::vector<float> waiting;
  for (int round = 0; round < 6; ++round) {
    std::vector<float> frames;
    for (int i = 0; i < 5; ++i) {
      frames.push_back(float(round * 100 + i));       // left
      frames.push_back(-float(round * 100 + i) - 1);  // right
    }
    handoff.push(frames.data(), 5);
    if (round > 0) {
      ASSERT_TRUE(handoff.pop(cycle));
      EXPECT_EQ(cycle, waiting) << "round " << round - 1;
    }
    waiting = frames;
  }
}

// Once the consumer has taken everything, the producer starts again at the
// beginning of the rings: what it passes over is no loss, while a cycle
// overwritten after such a return is, to the frame.
TEST(CycleHandoff, AReturnToTheStartLosesNothing) {
  CycleHandoff handoff(40, 6);
  std::vector<float> cycle;
  uint64_t lost = 99;
  handoff.push(cycleOf(3, 1).data(), 3);
  ASSERT_TRUE(handoff.pop(cycle, &lost));
  handoff.push(cycleOf(10, 2).data(), 10);  // at the start again
  ASSERT_TRUE(handoff.pop(cycle, &lost));
  EXPECT_EQ(cycle, cycleOf(10, 2));
  EXPECT_EQ(lost, 0u);

  // Five cycles from the start: the first, in the ring's first 10 frames,
  // is overwritten by the last, and only it is lost.
  for (int i = 3; i <= 7; ++i) handoff.push(cycleOf(10, float(i)).data(), 10);
  auto cycles = drain(handoff, &(lost = 0));
  ASSERT_EQ(cycles.size(), 4u);
  EXPECT_EQ(cycles.front(), cycleOf(10, 4));
  EXPECT_EQ(lost, 10u);
  EXPECT_EQ(handoff.dropped(), 1u);

  // The record ring runs out first: six records, 1-frame cycles.
  handoff.push(cycleOf(1, 9).data(), 1);
  ASSERT_TRUE(handoff.pop(cycle, &lost));
  EXPECT_EQ(lost, 0u);
  for (int i = 10; i <= 17; ++i) handoff.push(cycleOf(1, float(i)).data(), 1);
  cycles = drain(handoff, &(lost = 0));
  ASSERT_EQ(cycles.size(), 6u);
  EXPECT_EQ(cycles.front(), cycleOf(1, 12));
  EXPECT_EQ(lost, 2u);
}

TEST(CycleHandoff, NullSamplesGiveSilenceOfTheCyclesLength) {
  CycleHandoff handoff(16, 4);
  handoff.push(cycleOf(4, 7).data(), 4);
  handoff.push(nullptr, 6);
  auto cycles = drain(handoff);
  ASSERT_EQ(cycles.size(), 2u);
  EXPECT_EQ(cycles[1], cycleOf(6, 0));
}

// Planes of 300 frames, more than one block of the sum: each side is the
// weighted sum of the planes; a plane without samples adds nothing.
TEST(CycleHandoff, FoldsPlanesByTheirWeights) {
  constexpr uint32_t kFrames = 300;
  std::vector<float> front(kFrames), centre(kFrames), mono(kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    front[i] = float(i);
    centre[i] = 2 * float(i);
    mono[i] = -1;
  }
  const CycleHandoff::Plane planes[] = {{front.data(), 1, 1, 0},
                                        {centre.data(), 1, 0.5f, 0.5f},
                                        {nullptr, 1, 1, 1},
                                        {mono.data(), 1, 1, 1}};
  CycleHandoff handoff(512, 4);
  handoff.push(planes, 4, kFrames);
  std::vector<float> cycle;
  ASSERT_TRUE(handoff.pop(cycle));
  ASSERT_EQ(cycle.size(), 2 * kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_EQ(cycle[2 * i], 2 * float(i) - 1) << "left of frame " << i;
    EXPECT_EQ(cycle[2 * i + 1], float(i) - 1) << "right of frame " << i;
  }
}

TEST(CycleHandoff, KeepsTheFirstTwoChannelsOfWiderFrames) {
  CycleHandoff handoff(16, 4);
  const float frames[] = {1, 2, 99, 3, 4, 99};
  handoff.push(frames, 2, 3);
  std::vector<float> cycle;
  ASSERT_TRUE(handoff.pop(cycle));
  EXPECT_EQ(cycle, (std::vector<float>{1, 2, 3, 4}));
}

// A consumer that falls behind loses the oldest cycles, whichever ring runs
// out first, and then gets everything that is still there.
struct OverflowCase {
  const char* name;
  uint32_t capacityFrames;
  uint32_t capacityCycles;
  uint32_t framesPerCycle;
  int pushed;
  int kept;  // the newest cycles that survive
};

// Named by its case, not its bytes, whose pointer changes with every build.
void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

class CycleHandoffOverflow : public testing::TestWithParam<OverflowCase> {};

TEST_P(CycleHandoffOverflow, DropsTheOldest) {
  const OverflowCase& c = GetParam();
  CycleHandoff handoff(c.capacityFrames, c.capacityCycles);
  for (int i = 0; i < c.pushed; ++i) {
    handoff.push(cycleOf(c.framesPerCycle, float(i)).data(), c.framesPerCycle);
  }

  uint64_t lostFrames = 0;
  auto cycles = drain(handoff, &lostFrames);
  ASSERT_EQ(int(cycles.size()), c.kept);
  EXPECT_EQ(lostFrames, uint64_t(c.pushed - c.kept) * c.framesPerCycle);
  for (int k = 0; k < c.kept; ++k) {
    EXPECT_EQ(cycles[k], cycleOf(c.framesPerCycle, float(c.pushed - c.kept + k)));
  }
  EXPECT_EQ(handoff.dropped(), uint64_t(c.pushed - c.kept));

  // The ring keeps working once the consumer has caught up.
  handoff.push(cycleOf(2, -1).data(), 2);
  std::vector<float> cycle;
  uint64_t lost = 1;
  ASSERT_TRUE(handoff.pop(cycle, &lost));
  EXPECT_EQ(cycle, cycleOf(2, -1));
  EXPECT_EQ(lost, 0u);
}

INSTANTIATE_TEST_SUITE_P(, CycleHandoffOverflow,
                         testing::Values(
                             // Exactly full: nothing lost.
                             OverflowCase{"FullToTheFrame", 40, 8, 10, 4, 4},
                             OverflowCase{"FullToTheCycle", 1000, 4, 10, 4, 4},
                             // The frame ring overflows first: 40 frames hold 4 cycles of 10.
                             OverflowCase{"FramesRunOut", 40, 100, 10, 9, 4},
                             // Cycles that do not divide the ring: 3 of 7 frames fit in 25.
                             OverflowCase{"FramesRunOutUnevenly", 25, 100, 7, 10, 3},
                             // The record ring overflows first.
                             OverflowCase{"CyclesRunOut", 1000, 3, 10, 9, 3}),
                         [](const testing::TestParamInfo<OverflowCase>& info) {
                           return info.param.name;
                         });

// A ring whose producer and consumer never run at once copies its samples
// in blocks: for the same pushes and pops it gives the same cycles and the
// same losses as one that stores and loads them one by one, through cycles
// that wrap, fold planes, overflow the ring and outgrow it.
TEST(CycleHandoff, ARingOfOneThreadGivesWhatOneOfTwoGives) {
  CycleHandoff two(50, 6), one(50, 6, true);
  CycleHandoff* rings[] = {&two, &one};
  std::vector<std::vector<float>> cycles[2];
  std::vector<uint64_t> losses[2];
  uint32_t seed = 7;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245 + 12345;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 500; ++round) {
    const uint32_t frames = next(8) == 0 ? 50 + next(20) : 1 + next(23);
    std::vector<float> a(frames), b(frames), frame(size_t(frames) * 2);
    for (uint32_t i = 0; i < frames; ++i) {
      a[i] = float(round * 100 + i);
      b[i] = -float(round) - 0.5f * float(i);
      frame[2 * i] = a[i];
      frame[2 * i + 1] = b[i];
    }
    const CycleHandoff::Plane planes[] = {{a.data(), 1, 1.0f, 0.25f}, {b.data(), 1, 0.5f, 1.0f}};
    const uint32_t pops = next(3);
    for (int k = 0; k < 2; ++k) {
      if (round % 2 == 0)
        rings[k]->push(planes, 2, frames);
      else
        rings[k]->push(frame.data(), frames);
      std::vector<float> cycle;
      uint64_t lost = 0;
      for (uint32_t p = 0; p < pops && rings[k]->pop(cycle, &lost); ++p) {
        cycles[k].push_back(cycle);
        losses[k].push_back(lost);
      }
    }
  }
  EXPECT_GT(two.dropped(), 0u) << "the pushes never overflowed the ring";
  EXPECT_EQ(one.dropped(), two.dropped());
  EXPECT_EQ(losses[1], losses[0]);
  ASSERT_EQ(cycles[1].size(), cycles[0].size());
  for (size_t c = 0; c < cycles[0].size(); ++c) ASSERT_EQ(cycles[1][c], cycles[0][c]) << "cycle " << c;
}

TEST(CycleHandoff, ACycleLongerThanTheRingKeepsItsNewestFramesAndTheTimeOfTheRest) {
  CycleHandoff handoff(4, 4);
  std::vector<float> frames;
  for (int i = 0; i < 6; ++i) {
    frames.push_back(float(i));
    frames.push_back(float(i));
  }
  handoff.push(frames.data(), 6);
  std::vector<float> cycle;
  uint64_t lost = 0;
  ASSERT_TRUE(handoff.pop(cycle, &lost));
  EXPECT_EQ(cycle, (std::vector<float>{2, 2, 3, 3, 4, 4, 5, 5}));
  EXPECT_EQ(lost, 2u) << "the frames the ring could not keep lose their time";
}

// A producer laps a consumer that copies cycles out. Every cycle it writes
// holds its own number in every sample; whatever the consumer gets must be one
// whole cycle, in increasing order, never a mix of two. The ring holds one and
// a half cycles, so each push overwrites half of the cycle before it, and the
// producer pushes just as the consumer starts a copy, to make overlaps common.
TEST(CycleHandoff, NeverDeliversACycleTornByTheProducer) {
  constexpr uint32_t kFrames = 256;
  constexpr int kCycles = 200000;
  CycleHandoff handoff(kFrames + kFrames / 2, 4);
  std::atomic<int> copiesStarted{0};
  std::atomic<bool> done{false};

  std::thread producer([&] {
    std::vector<float> cycle(size_t(kFrames) * CycleHandoff::kChannels);
    for (int i = 1; i <= kCycles; ++i) {
      std::fill(cycle.begin(), cycle.end(), float(i));
      handoff.push(cycle.data(), kFrames);
      while (copiesStarted.load() < i) std::this_thread::yield();
    }
    done.store(true);
  });

  std::vector<float> cycle;
  float last = 0;
  uint64_t delivered = 0;
  for (bool finished = false; !finished;) {
    finished = done.load();  // one more pass after the producer ends
    copiesStarted.fetch_add(1);
    uint64_t lost = 0;
    while (handoff.pop(cycle, &lost)) {
      ASSERT_EQ(cycle.size(), size_t(kFrames) * CycleHandoff::kChannels);
      const float number = cycle[0];
      // What was skipped is told in frames, exactly.
      ASSERT_EQ(lost, uint64_t(number - last - 1) * kFrames);
      for (size_t s = 0; s < cycle.size(); ++s) {
        ASSERT_EQ(cycle[s], number) << "cycle " << number << " torn at sample " << s;
      }
      ASSERT_GT(number, last);
      last = number;
      ++delivered;
      copiesStarted.fetch_add(1);
    }
  }
  producer.join();

  EXPECT_EQ(last, float(kCycles));  // the newest cycle is never lost
  EXPECT_EQ(delivered + handoff.dropped(), uint64_t(kCycles));
}

}  // namespace
}  // namespace pwb
