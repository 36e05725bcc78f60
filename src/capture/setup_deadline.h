// SPDX-License-Identifier: MIT
// The bound on the capture's set-up: past it the tool fails with status 2 and
// the message of the step under way, as if that step's call had answered
// kAudioHardwareNotRunningError.
#pragma once

#include <string>

namespace vep {

// The longest the whole set-up may take. Far above any set-up seen on a
// loaded machine (tens of milliseconds), well below a host's patience.
inline constexpr double kSetupDeadlineSeconds = 10.0;

// Where the deadline lives: the audio system bounds each of its own waits
// (a round trip, a stream's connection) and fails that call, but a call can
// still block on what it cannot bound (a D-Bus peer it asks for real-time
// scheduling, a thread it joins). So the set-up as a whole is bounded here,
// by a timer signal rather than a watchdog thread, which the system might
// refuse to start: its handler writes the prepared line and ends the process.
class SetupDeadline {
 public:
  // Arms the deadline, seconds from now.
  explicit SetupDeadline(double seconds);
  // Disarms it.
  ~SetupDeadline();
  SetupDeadline(const SetupDeadline&) = delete;
  SetupDeadline& operator=(const SetupDeadline&) = delete;

  // The step under way from now on fails with "vepaudio: " + message.
  void step(const std::string& message);
  // Before the set-up fails on its own: the deadline can no longer fire, or
  // has fired and its line is being written, in which case this never returns.
  void disarm();
};

}  // namespace vep
