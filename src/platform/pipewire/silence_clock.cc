// SPDX-License-Identifier: MIT
// The thread that wakes the capture queue for a kept stream's silence (see
// silence_clock.h).
#include "platform/pipewire/silence_clock.h"

#include <pthread.h>


namespace pwb {
namespace {

// How often the clock wakes the capture queue while the stream is owed
// silence and the queue has not given it yet (a reader that stalls).
constexpr int64_t kClockTickNs = 10'000'000;

}  // namespace

SilenceClock::SilenceClock(std::shared_ptr<StreamClock> clock, DispatchQueue queue,
                           std::function<void(uint64_t wakes)> giveSilence,
                           std::function<void()> lapsed)
    : clock_(std::move(clock)),
      wake_(DispatchSourceData::makeDataAddSource(queue)),
      lapsed_(std::move(lapsed)) {
  wake_.setEventHandler(std::move(giveSilence));
}

void SilenceClock::resume() { wake_.resume(); }

void SilenceClock::wakeNow() { wake_.mergeData(1); }

// While cycles come, the capture queue moves the deadline on as it delivers
// them and this thread sleeps; it wakes when the deadline passes (the
// stream owed silence, or a cycle since that moved covered on: then it
// sleeps until kSilenceLagNs past that), or at stop. Before the first cycle
// nothing is owed and it sleeps until the capture queue sets a deadline.
void SilenceClock::run() {
  pthread_setname_np(pthread_self(), "vep-clock");
  Deadline& due = clock_->silenceDue;
  do {
    const int64_t covered = clock_->covered.load();
    if (covered == 0) continue;
    const int64_t now = monotonicNanoseconds();
    if (now >= covered + kSilenceLagNs) {
      // Folded into one run however many come: nothing piles up while
      // the capture queue waits on a stalled reader.
      wake_.mergeData(1);
      due.set(now + kClockTickNs);
      if (lapsed_) lapsed_();
    } else {
      due.set(covered + kSilenceLagNs);
    }
  } while (due.wait());
}

void SilenceClock::stop() {
  clock_->silenceDue.release();
  wake_.cancel();
}

}  // namespace pwb
