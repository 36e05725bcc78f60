// SPDX-License-Identifier: MIT
// A deadline on a timerfd (see deadline.h).
#include "platform/pipewire/deadline.h"

#include <errno.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/pipewire/stream_clock.h"

namespace pwb {
namespace {

// Without a timer, how often wait() looks at the deadline.
constexpr int64_t kPollNs = 10'000'000;

timespec toTimespec(int64_t ns) {
  return timespec{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
}

}  // namespace

Deadline::Deadline() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}

Deadline::~Deadline() {
  if (fd_ >= 0) close(fd_);
}

void Deadline::set(int64_t at) {
  // A time in the past fires at once; 0 would disarm the timer.
  at = std::max<int64_t>(at, 1);
  if (at_.exchange(at) == at) return;
  if (fd_ >= 0) {
    itimerspec spec{};
    spec.it_value = toTimespec(at);
    timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }
  // Setting the timer drops an expiry that release() left: fire it again.
  if (released_.load()) {
    at_.store(1);
    if (fd_ >= 0) {
      itimerspec spec{};
      spec.it_value = toTimespec(1);
      timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
    }
  }
}

bool Deadline::wait() {
  while (!released_.load()) {
    if (fd_ < 0) {
      const int64_t now = monotonicNanoseconds();
      const int64_t at = at_.load();
      if (at != 0 && at <= now) {
        // Fired once, as a timer's expiry is read once.
        int64_t seen = at;
        at_.compare_exchange_strong(seen, 0);
        break;
      }
      const timespec nap = toTimespec(at == 0 ? kPollNs : std::min(at - now, kPollNs));
      nanosleep(&nap, nullptr);
      continue;
    }
    uint64_t expiries = 0;
    if (read(fd_, &expiries, sizeof expiries) == ssize_t(sizeof expiries)) break;
    if (errno != EINTR && errno != EAGAIN) {
      // Not expected of a timerfd; sleep rather than spin.
      const timespec nap = toTimespec(kPollNs);
      nanosleep(&nap, nullptr);
      break;
    }
  }
  return !released_.load();
}

void Deadline::release() {
  released_.store(true);
  at_.store(0);
  set(1);
}

}  // namespace pwb
