// SPDX-License-Identifier: MIT
// The clock of a kept capture's stream: a thread that waits on nothing but
// time, and wakes the capture queue to give the stream silence whenever it
// has gone kSilenceLagNs without frames, whatever the server and the keeper
// do. It sleeps until StreamClock::silenceDue, which the capture queue
// moves on as it delivers (dueSilence).
#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch.h"
#include "platform/pipewire/stream_clock.h"

namespace pwb {

class SilenceClock {
 public:
  // giveSilence runs on queue: it moves the stream on with silence up to
  // now (keepTime). Wakes that come while a run waits, a stalled reader
  // holding the queue up, are folded into it: wakes says how many. lapsed,
  // if set, runs on the clock's thread each time it finds the stream owed
  // silence, after the queue is woken.
  SilenceClock(std::shared_ptr<StreamClock> clock, DispatchQueue queue,
               std::function<void(uint64_t wakes)> giveSilence,
               std::function<void()> lapsed = nullptr);

  // The queue's thread runs already (the first capture started it).
  void resume();
  // The clock's thread: wakes the queue whenever the stream is owed silence,
  // until stop().
  void run();
  // Any thread: a run on the queue at once (a capture taken out of service
  // leaves its ring to be drained).
  void wakeNow();
  // Ends run(); no run starts on the queue after this.
  void stop();

 private:
  const std::shared_ptr<StreamClock> clock_;
  DispatchSourceData wake_;  // its runs give the silence
  const std::function<void()> lapsed_;
};

}  // namespace pwb
