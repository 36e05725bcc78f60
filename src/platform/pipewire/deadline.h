// SPDX-License-Identifier: MIT
// A monotonic deadline that one thread sleeps until and any other thread
// moves without waking it: a timerfd.
#pragma once

#include <atomic>
#include <cstdint>

namespace pwb {

class Deadline {
 public:
  Deadline();
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Any thread: wait() returns once the monotonic clock reaches at (at once
  // if it has). A time already set costs nothing more; any other a system
  // call. Until the first set, wait() waits for one.
  void set(int64_t at);
  // The time last set; 0 before the first, and once wait() has returned for
  // it without a timer.
  int64_t at() const { return at_.load(std::memory_order_relaxed); }
  // The waiting thread: sleeps until the deadline last set, or release().
  // False once released.
  bool wait();
  // Any thread: wait() returns false from now on, also a wait under way.
  void release();

 private:
  int fd_;  // -1 if the system gave no timer: wait() then polls
  std::atomic<int64_t> at_{0};  // 0: none set
  std::atomic<bool> released_{false};
};

}  // namespace pwb
