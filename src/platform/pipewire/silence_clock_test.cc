// SPDX-License-Identifier: MIT
#include "platform/pipewire/silence_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/eventually.h"

namespace pwb {
namespace {

// One place the capture queue waits: a reader that takes nothing holds the
// queue's thread in the IO block until released.
struct Stall {
  std::mutex lock;
  std::condition_variable bell;
  std::atomic<bool> entered{false};
  bool released = false;
  void wait() {
    entered = true;
    std::unique_lock<std::mutex> hold(lock);
    bell.wait(hold, [&] { return released; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> hold(lock);
      released = true;
    }
    bell.notify_all();
  }
};

// An outage while the reader is stalled: the clock keeps asking for the
// silence the stream is owed, and every ask waits on the queue. However long
// that lasts, the queue holds one run for it, not one per ask.
TEST(SilenceClock, AStalledReaderHoldsOneRunHoweverLongTheOutage) {
  auto clock = std::make_shared<StreamClock>();
  DispatchQueue queue = DispatchQueue::serial("test.silence-clock");
  std::atomic<uint64_t> runs{0}, wakes{0};
  SilenceClock silence(clock, queue, [&](uint64_t folded) {
    ++runs;
    wakes += folded;
    // The silence is given: the stream has its frames for a long while.
    clock->covered.store(monotonicNanoseconds() + 3'600'000'000'000);
  });
  Stall stall;
  ASSERT_TRUE(queue.async([&] { stall.wait(); }));
  ASSERT_TRUE(test::eventually("the reader to stall", 10, [&] { return stall.entered.load(); },
                               0.001));
  silence.resume();
  // The stream's frames ended a second ago.
  clock->covered.store(monotonicNanoseconds() - 1'000'000'000);
  std::thread ticking([&] { silence.run(); });

  // Time for some thirty asks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stall.release();
  EXPECT_TRUE(test::eventually("the silence to be given", 10, [&] { return runs.load() > 0; }));
  // Whatever else was queued runs before this.
  std::atomic<bool> done{false};
  ASSERT_TRUE(queue.async([&] { done = true; }));
  EXPECT_TRUE(test::eventually("the queue to be through", 10, [&] { return done.load(); }));
  silence.stop();
  ticking.join();

  EXPECT_EQ(runs.load(), 1u);
  EXPECT_GT(wakes.load(), 1u) << "the clock asked only once while the reader stalled";
}

// The capture queue has delivered the last frames and moved the deadline on
// (dueSilence), then idles: no further cycle wakes it, the server being
// frozen or gone. The clock alone must wake it for the silence, kSilenceLagNs
// past the frames' end, also when a cycle pushed after that delivery moved
// covered on without the queue seeing it (the deadline it set is too early),
// and when the deliveries before left the deadline where it was.
struct IdleQueueCase {
  const char* name;
  int64_t pushedAfterNs;  // how much later than the queue saw the frames end
  int deliveries;         // cycles of kCycleNs the queue delivered before
};

constexpr int64_t kCycleNs = 20'000'000;

void PrintTo(const IdleQueueCase& c, std::ostream* os) { *os << c.name; }

class SilenceClockIdleQueue : public ::testing::TestWithParam<IdleQueueCase> {};

TEST_P(SilenceClockIdleQueue, GivesSilenceLagPastTheFramesEnd) {
  auto clock = std::make_shared<StreamClock>();
  DispatchQueue queue = DispatchQueue::serial("test.silence-clock");
  std::atomic<int64_t> ranAt{0}, coveredThen{0};
  SilenceClock silence(clock, queue, [&](uint64_t) {
    if (ranAt.load() != 0) return;
    coveredThen = clock->covered.load();
    ranAt = monotonicNanoseconds();
  });
  silence.resume();
  std::thread ticking([&] { silence.run(); });
  // By now the clock has looked, found nothing owed and sleeps until a
  // deadline is set: only the queue's wakes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const int64_t delivered = monotonicNanoseconds();
  clock->covered.store(delivered);
  dueSilence(*clock);
  for (int n = 1; n <= GetParam().deliveries; ++n) {
    clock->covered.store(delivered + n * kCycleNs);
    dueSilence(*clock);
  }
  clock->covered.store(clock->covered.load() + GetParam().pushedAfterNs);

  EXPECT_TRUE(test::eventually("the silence to be asked for", 10,
                               [&] { return ranAt.load() != 0; }, 0.005));
  silence.stop();
  ticking.join();
  EXPECT_GE(ranAt.load(), coveredThen.load() + kSilenceLagNs) << "silence asked for too early";
}

INSTANTIATE_TEST_SUITE_P(Cases, SilenceClockIdleQueue,
                         ::testing::Values(IdleQueueCase{"AsTheQueueSawIt", 0, 0},
                                           IdleQueueCase{"ACycleLater", 50'000'000, 0},
                                           IdleQueueCase{"AfterCyclesThatLeftTheDeadline", 0, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pwb
