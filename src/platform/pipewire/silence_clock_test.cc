// SPDX-License-Identifier: MIT
#include "platform/pipewire/silence_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

}  // namespace
}  // namespace pwb
