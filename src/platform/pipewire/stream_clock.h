// SPDX-License-Identifier: MIT
// Where a capture's stream stands in time, across the captures that feed it
// in turn and the outages between them, and the monotonic clock it is
// measured by.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/pipewire/deadline.h"

namespace pwb {

class DataPath;

// A capture's data thread moves it on as it pushes each cycle (claimCycle);
// the capture queue moves it on with silence once nothing has for
// kSilenceLagNs (keepTime), so that the reader gets silence in real time
// whatever the server does: no thread that waits on the server writes it.
// Each side moves it by compare-and-swap and pushes or delivers only what
// its swap won, so that no moment is in the stream twice.
struct StreamClock {
  // The monotonic time up to which the stream has its frames, pushed into a
  // ring or delivered as silence; 0 until the first cycle.
  std::atomic<int64_t> covered{0};
  // The data paths of the captures whose rings may still hold cycles, oldest
  // first. A leaf lock.
  std::mutex lock;
  std::vector<std::weak_ptr<DataPath>> feeding;
  // When the stream is next owed silence, as far as the capture queue knows:
  // kSilenceLagNs past where it saw covered, moved on only once that comes
  // before the next cycle (dueSilence). The silence clock sleeps until then;
  // a cycle since moves covered on without a wake, and the clock, woken,
  // looks again. Never later than the stream is owed.
  Deadline silenceDue;
  // The capture queue's calls of the IO block: when the one under way
  // began (0: none), and when the last that a reader held up ended. On
  // PipeWire 1.x the capture queue takes the cycles itself, so a reader that
  // stops taking the stream stops them too: that is no stall of the server.
  std::atomic<int64_t> handingSince{0};
  std::atomic<int64_t> heldUpUntil{0};
};

// A call of the IO block that takes this long was held up by its reader.
constexpr int64_t kHeldUpNs = 10'000'000;

// Marks a call of the IO block on clock for its scope. Capture queue.
class Handing {
 public:
  explicit Handing(StreamClock* clock);
  ~Handing();
  Handing(const Handing&) = delete;
  Handing& operator=(const Handing&) = delete;

 private:
  StreamClock* const clock_;
  const int64_t since_;
};

// How long the stream goes without frames before the capture queue gives
// it silence: the reader waits at most about this long, whatever the server
// does. A cycle that comes later than this loses its start to that silence.
constexpr int64_t kSilenceLagNs = 70'000'000;
// How much later than the stream's frames end the next cycle may come
// without waking the silence clock for nothing (dueSilence).
constexpr int64_t kNextCycleSlackNs = 10'000'000;

// Capture queue, after it has moved the stream on (frames delivered or
// silence given): the silence clock gives silence kSilenceLagNs past
// covered, unless frames come first. Not on the data thread (it may make a
// system call).
void dueSilence(StreamClock& clock);

// CLOCK_MONOTONIC in nanoseconds: the IO block's host time, the stream's
// clock and the keeper's.
int64_t monotonicNanoseconds();

}  // namespace pwb
