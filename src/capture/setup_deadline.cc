// SPDX-License-Identifier: MIT
#include "capture/setup_deadline.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace vep {
namespace {

// The lines the handler may write, one slot a step, so that the handler never
// reads a line while it is written. Trivially destructible: exit() may come
// from any thread.
constexpr int kSlots = 8;
constexpr size_t kLineBytes = 200;
struct Line {
  char text[kLineBytes];
  size_t size;
};
Line lines[kSlots];
std::atomic<int> pending{-1};  // the slot of the step under way

enum : int { kArmed, kDisarmed, kFired };
std::atomic<int> phase{kDisarmed};

void onDeadline(int) {
  int armed = kArmed;
  if (!phase.compare_exchange_strong(armed, kFired)) return;
  int slot = pending.load();
  if (slot >= 0) {
    ssize_t ignored = write(STDERR_FILENO, lines[slot].text, lines[slot].size);
    (void)ignored;  // the status still says it
  }
  _exit(2);
}

void setTimer(double seconds) {
  itimerval timer{};
  timer.it_value.tv_sec = time_t(seconds);
  timer.it_value.tv_usec = suseconds_t(std::fmod(seconds, 1.0) * 1e6);
  setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

SetupDeadline::SetupDeadline(double seconds) {
  pending.store(-1);
  phase.store(kArmed);
  struct sigaction action = {};
  action.sa_handler = onDeadline;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, nullptr);
  // An inherited mask must not hold the deadline back; threads started from
  // here on take this thread's mask.
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  setTimer(seconds);
}

SetupDeadline::~SetupDeadline() { disarm(); }

void SetupDeadline::step(const std::string& message) {
  int slot = (pending.load() + 1) % kSlots;
  std::string line = "vepaudio: " + message + "\n";
  size_t size = std::min(line.size(), kLineBytes);
  std::memcpy(lines[slot].text, line.data(), size);
  lines[slot].size = size;
  pending.store(slot);
}

void SetupDeadline::disarm() {
  setTimer(0);
  int armed = kArmed;
  if (phase.compare_exchange_strong(armed, kDisarmed) || armed == kDisarmed) return;
  for (;;) pause();  // the handler is ending the process
}

}  // namespace vep
