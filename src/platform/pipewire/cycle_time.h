// SPDX-License-Identifier: MIT
// The time arithmetic of one cycle of our node, on the data thread: how much
// silence the stream is owed before the cycle, which of its first frames
// fall in time the stream already has, and where the stream stands after
// it. Plain arithmetic on what the cycle's clock says and what the data
// thread kept from the cycles before: no lock, no allocation, no wait.
//
// Time is kept by the graph's clock. A cycle the graph skipped for us (its
// position moved on by more than the last cycle's duration) stands as
// silence of its length, in place; so does the span from the moment a
// capture took over from the silence of an outage to its first cycle. The
// position cannot show everything: another driver counts from its own
// start, and a timer-driven sink whose quantum changes gives the cycle of
// the change the new quantum's frames in the old quantum's time. So where
// the cycle's start time and its position disagree by half a cycle or more,
// or the driver changed, the start time rules: a cycle that starts that much
// late is owed silence, and one that starts before the last one ended (the
// quantum grew, a driver started afresh, a cycle run twice) gives only the
// frames past that end, so the stream never runs ahead of the clock. What
// the capture queue filled with silence meanwhile (StreamClock::covered)
// comes off the start of what follows.
#pragma once

#include <atomic>
#include <cstdint>

namespace pwb {

// The largest quantum PipeWire gives, in frames: the longest cycle.
constexpr uint32_t kLargestQuantum = 8192;

// No clock seen yet (SPA_ID_INVALID).
constexpr uint32_t kNoClock = UINT32_MAX;

// What a cycle's clock says (spa_io_position's clock).
struct CycleFacts {
  uint32_t clockId = kNoClock;  // the driver's
  uint64_t nsec = 0;            // monotonic start of the cycle
  uint64_t position = 0;        // in frames of the clock's rate
  uint64_t duration = 0;        // in frames of the clock's rate
  uint32_t clockRate = 0;       // its rate.denom; 0 when it gives none
};

// What the data thread keeps from one cycle to the next.
struct CycleClock {
  uint32_t clockId = kNoClock;
  // Where the next cycle of clockId should start, to find the cycles the
  // graph skipped for us.
  uint64_t nextPosition = 0;
  // The next cycle is the capture's first and continues a stream that
  // another capture or the capture queue's silence has carried so far: it
  // owes the span from where the stream stands to its start.
  bool joining = false;
  // Frames of ours of coming cycles the stream already has in time.
  uint64_t ahead = 0;
  // Where this thread last saw or left StreamClock::covered.
  int64_t believed = 0;
};

// What to do with one cycle.
struct CycleTime {
  uint64_t silence = 0;   // frames of ours to push as silence before the cycle
  uint32_t frames = 0;    // the cycle's, of the clock's rate (at most kLargestQuantum)
  uint32_t trimmed = 0;   // its first frames, dropped: the stream has their time
  uint32_t clockRate = 0;
  // Monotonic time at which the cycle ends; 0 when the clock gives no rate,
  // and then the stream's clock is left alone.
  int64_t endsAt = 0;
  // What StreamClock::covered moves on to (settleCycle).
  int64_t claim = 0;

  uint32_t pushed() const { return frames - trimmed; }
};

// The cycle against the clock: lastEnd is where the capture's last cycle
// ended (its start, before the first), covered where the stream stands as
// loaded now (read only when state.joining), rate ours, ringFrames what the
// hand-off holds. Moves state on to the cycle's end; the stream's clock is
// claimed next (claimCycle).
CycleTime timeCycle(const CycleFacts& facts, int64_t lastEnd, int64_t covered, uint32_t rate,
                    uint64_t ringFrames, CycleClock& state);

// The stream was found at seen by the claim: what the capture queue gave as
// silence since the data thread last looked is in the stream already. It
// comes off the silence this cycle owes, then off its first frames (while
// the graph runs at our rate), and what is left off the cycles to come.
// Sets t.claim to where the stream stands after the cycle. Called again with
// what a failed swap found.
void settleCycle(CycleTime& t, int64_t seen, uint32_t rate, CycleClock& state);

// Moves covered on to the cycle's end by compare-and-swap, settling against
// whatever each attempt finds, so that no moment is in the stream twice.
void claimCycle(std::atomic<int64_t>& covered, uint32_t rate, CycleClock& state, CycleTime& t);

}  // namespace pwb
