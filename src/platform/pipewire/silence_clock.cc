// SPDX-License-Identifier: MIT
// The thread that wakes the capture queue for a kept stream's silence (see
// silence_clock.h).
#include "platform/pipewire/silence_clock.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace pwb {
namespace {

// How often the clock wakes the capture queue while the stream is owed
// silence and the queue has not given it yet (a reader that stalls).
constexpr int64_t kClockTickNs = 10'000'000;

}  // namespace

SilenceClock::SilenceClock(std::shared_ptr<StreamClock> clock, DispatchQueue queue,
                           std::function<void(uint64_t wakes)> giveSilence)
    : clock_(std::move(clock)), wake_(DispatchSourceData::makeDataAddSource(queue)) {
  wake_.setEventHandler(std::move(giveSilence));
}

void SilenceClock::resume() { wake_.resume(); }

void SilenceClock::wakeNow() { wake_.mergeData(1); }

void SilenceClock::run() {
  pthread_setname_np(pthread_self(), "vep-clock");
  std::unique_lock<std::mutex> hold(lock_);
  while (ticking_) {
    const int64_t now = monotonicNanoseconds();
    const int64_t covered = clock_->covered.load();
    int64_t wait = kSilenceLagNs;
    if (covered != 0) {
      const int64_t due = covered + kSilenceLagNs;
      if (now >= due) {
        // Folded into one run however many come: nothing piles up while
        // the capture queue waits on a stalled reader.
        wake_.mergeData(1);
        wait = kClockTickNs;
      } else {
        wait = std::min(due - now, kSilenceLagNs);
      }
    }
    bell_.wait_for(hold, std::chrono::nanoseconds(wait), [&] { return !ticking_; });
  }
}

void SilenceClock::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ticking_ = false;
  }
  bell_.notify_all();
  wake_.cancel();
}

}  // namespace pwb
