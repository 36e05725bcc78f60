// SPDX-License-Identifier: MIT
// The time arithmetic of one cycle (see cycle_time.h).
#include "platform/pipewire/cycle_time.h"

#include <algorithm>
#include <cstdlib>

namespace pwb {
namespace {

// Frames of our rate in a span of the graph's clock.
uint64_t inOurRate(uint64_t clockFrames, uint32_t clockRate, uint32_t ourRate) {
  return clockRate == 0 || clockRate == ourRate ? clockFrames
                                                : clockFrames * ourRate / clockRate;
}

}  // namespace

CycleTime timeCycle(const CycleFacts& facts, int64_t lastEnd, int64_t covered, uint32_t rate,
                    uint64_t ringFrames, CycleClock& state) {
  CycleTime t;
  t.clockRate = facts.clockRate;
  t.frames = uint32_t(std::min<uint64_t>(facts.duration, kLargestQuantum));
  // A capture that takes over continues from where the stream stands.
  if (state.joining) state.believed = covered;
  const int64_t from = state.joining ? state.believed : lastEnd;
  // In our rate: how much later than the last cycle's end this one starts.
  const int64_t late = (int64_t(facts.nsec) - from) * int64_t(rate) / 1'000'000'000;
  int64_t owed = 0;
  if (state.joining) {
    owed = late;
  } else if (state.clockId != kNoClock) {
    const bool sameClock = facts.clockId == state.clockId;
    const int64_t byPosition =
        sameClock && facts.position > state.nextPosition
            ? int64_t(inOurRate(facts.position - state.nextPosition, facts.clockRate, rate))
            : 0;
    const int64_t half = int64_t(inOurRate(t.frames, facts.clockRate, rate)) / 2;
    owed = sameClock && std::abs(late - byPosition) < half ? byPosition : late;
  }
  // Owed in full, however long: the silence the capture queue gave the
  // stream meanwhile comes off it (settleCycle).
  const int64_t most = int64_t(ringFrames);
  if (owed > 0) {
    const uint64_t kept = std::min(state.ahead, uint64_t(owed));
    state.ahead -= kept;
    t.silence = uint64_t(owed) - kept;
  } else if (owed < 0 && state.joining) {
    // A capture that takes over from a driver that runs behind (a timer
    // that catches up with the cycles a frozen server missed, each in its
    // own past time): everything up to where the stream stands is its
    // already, however much.
    state.ahead = uint64_t(-owed);
  } else if (owed < 0 && owed >= -most) {
    state.ahead = std::min(state.ahead + uint64_t(-owed), uint64_t(most));
  }
  // The first frames of this cycle fall in time the stream already has:
  // they are dropped, at whatever rate the graph runs (ahead counts frames
  // of ours).
  if (state.ahead > 0 && facts.clockRate != 0) {
    const uint64_t here = inOurRate(state.ahead, rate, facts.clockRate);
    t.trimmed = uint32_t(std::min<uint64_t>(here, t.frames));
    state.ahead = t.trimmed == here ? 0
                                    : state.ahead - std::min(state.ahead,
                                                             inOurRate(t.trimmed, facts.clockRate, rate));
  }
  state.joining = false;
  state.clockId = facts.clockId;
  state.nextPosition = facts.position + facts.duration;
  if (facts.clockRate != 0)
    t.endsAt = int64_t(facts.nsec + facts.duration * 1'000'000'000u / facts.clockRate);
  return t;
}

void settleCycle(CycleTime& t, int64_t seen, uint32_t rate, CycleClock& state) {
  if (seen > state.believed) {
    if (state.believed != 0)
      state.ahead +=
          uint64_t(((seen - state.believed) * int64_t(rate) + 500'000'000) / 1'000'000'000);
    state.believed = seen;
    const uint64_t kept = std::min(state.ahead, t.silence);
    state.ahead -= kept;
    t.silence -= kept;
    if (t.clockRate == rate) {
      const uint32_t more = uint32_t(std::min<uint64_t>(state.ahead, t.frames - t.trimmed));
      t.trimmed += more;
      state.ahead -= more;
    }
  }
  t.claim = std::max(seen, t.endsAt);
}

void claimCycle(std::atomic<int64_t>& covered, uint32_t rate, CycleClock& state, CycleTime& t) {
  if (t.endsAt == 0) return;
  int64_t seen = covered.load(std::memory_order_acquire);
  for (;;) {
    settleCycle(t, seen, rate, state);
    if (covered.compare_exchange_weak(seen, t.claim, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      state.believed = t.claim;
      return;
    }
  }
}

}  // namespace pwb
