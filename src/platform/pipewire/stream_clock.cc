// SPDX-License-Identifier: MIT
// The monotonic clock a capture's stream is measured by.
#include "platform/pipewire/stream_clock.h"

#include <time.h>

namespace pwb {

void dueSilence(StreamClock& clock) {
  const int64_t covered = clock.covered.load(std::memory_order_acquire);
  if (covered == 0) return;
  // Moving the timer costs a system call a cycle, and in a virtual machine
  // often an exit to the host. A deadline still later than where the
  // stream's frames end is left: the next cycle comes about then and looks
  // again. Should none come, the clock wakes at that deadline, early, and
  // sleeps on until kSilenceLagNs past covered.
  if (clock.silenceDue.at() >= covered + kNextCycleSlackNs) return;
  clock.silenceDue.set(covered + kSilenceLagNs);
}

Handing::Handing(StreamClock* clock)
    : clock_(clock), since_(clock ? monotonicNanoseconds() : 0) {
  if (clock_) clock_->handingSince.store(since_, std::memory_order_relaxed);
}

Handing::~Handing() {
  if (!clock_) return;
  const int64_t now = monotonicNanoseconds();
  if (now - since_ >= kHeldUpNs) clock_->heldUpUntil.store(now, std::memory_order_relaxed);
  clock_->handingSince.store(0, std::memory_order_relaxed);
}

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace pwb
