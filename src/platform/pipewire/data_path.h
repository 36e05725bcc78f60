// SPDX-License-Identifier: MIT
// The data path of a capture: the cycle of our node, which folds its ports
// to stereo as it copies them into the hand-off's ring and wakes the
// capture queue, and the capture queue's drain, which hands what the ring
// holds to the IO block, brought to our rate (see doc/design.md). The cycle
// runs on PipeWire's data thread, or on PipeWire 1.x on the capture queue
// itself (node_loop.h).
#pragma once

#include <pipewire/filter.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/core_audio.h"
#include "platform/dispatch.h"
#include "platform/pipewire/channels.h"
#include "platform/pipewire/cycle_time.h"
#include "platform/pipewire/handoff.h"
#include "platform/pipewire/indicator.h"
#include "platform/pipewire/rate_match.h"
#include "platform/pipewire/stream_clock.h"

namespace pwb {

// The capture queue is woken once the cycles waiting in the hand-off span
// this long: a cycle then waits at most a little less for the next wake-up,
// whatever the graph's quantum and rate (every other cycle of 1024 frames at
// 48000 Hz, every fifth of 256, every cycle of 2048).
constexpr int64_t kWakeNs = 25'000'000;
// The rate the stream is written at. At any other the conversion to it
// holds about 10 ms (libsoxr's filter, see converter.cc) back until later
// cycles come, which a burst waits on top of its wake-up: there the wake-up
// is due that much sooner, and sooner by one more cycle, since what the
// converter holds comes out at the end of a cycle.
constexpr uint32_t kStreamRate = 48000;
constexpr int64_t kConversionHoldNs = 10'500'000;

// Whether the capture queue is to be woken now that waitingNs wait, the
// last cycle cycleNs long, in a capture at rate.
constexpr bool wakeDue(int64_t waitingNs, int64_t cycleNs, uint32_t rate) {
  if (rate == kStreamRate) return waitingNs >= kWakeNs;
  return waitingNs >= kWakeNs - kConversionHoldNs - cycleNs;
}

class DataPath {
 public:
  DataPath(std::shared_ptr<uint64_t> sampleTime, std::shared_ptr<const AudioDeviceIOBlock> block,
           std::shared_ptr<StreamClock> clock)
      : sampleTime(std::move(sampleTime)), block(std::move(block)), clock(std::move(clock)) {}

  // Before our node connects: the ring for rate, planes ports of which the
  // whole mix's start at mixPlane, and the drain on queue, whose thread
  // starts here; false when the system refuses it. self is this path, kept
  // alive by its capture while a drain runs. onQueue: the node's cycles run
  // on queue too (node_loop.h).
  bool prepare(uint32_t rate, uint32_t planes, uint32_t mixPlane, DispatchQueue& queue,
               const std::weak_ptr<DataPath>& self, bool onQueue);
  // Loop locked, once stopped: no drain starts any more.
  void cancel() { cycles.cancel(); }

  // One cycle of our node, on the data thread or the capture queue.
  // Real-time: no lock, no allocation, no wait.
  void process(const spa_io_position* position);

  // Capture queue: hands the waiting cycles to the block, with silence for
  // what the ring lost. drainLeft() empties the ring of a stopped capture.
  void drain();
  void drainLeft();

  // Set before our node connects, then read-only until stop.
  uint32_t rate = 0;
  uint32_t planes = 0;    // one port each: our inputs, the clock's, the whole mix's
  uint32_t mixPlane = 0;  // the first of the whole mix's
  void* ports[kFoldedCount + 1] = {};  // filled as the node adds them

  // Until the start has its links (and after a stop) no cycle is the
  // stream's: the first one delivered owes what an outage left before it.
  std::atomic<bool> delivering{false};
  // The inputs the data thread folds, a bit each (see kFoldedCount): those
  // of what is heard that links lead into. Set by reconcile.
  std::atomic<uint32_t> folded{0};
  // The mute and volume a mixer set on the recording, applied to what the
  // data thread folds.
  MixerVolume mixerVolume;
  // The monotonic time at which what the data thread pushed so far ends:
  // the start of the capture until its first cycle, then the end of the
  // last cycle. It stands still while no cycle comes, also while the
  // capture queue waits on a stalled reader.
  std::atomic<int64_t> endsAt{0};
  std::atomic<bool> cycled{false};  // a cycle was pushed
  // No cycle is under way or comes any more: set once quiesced or stopped.
  std::atomic<bool> quiet{false};

  // Data thread only, set before the node connects: the clock between
  // cycles.
  CycleClock time;

 private:
  // Capture queue: delivers the oldest cycle waiting, if any, and what the
  // resampler gave, if anything.
  bool deliverNext();
  void deliverMatched();

  // The keeper's, continued by each capture that takes over. Capture queue.
  const std::shared_ptr<uint64_t> sampleTime;
  const std::shared_ptr<const AudioDeviceIOBlock> block;
  const std::shared_ptr<StreamClock> clock;

  std::unique_ptr<CycleHandoff> ring;
  // Counts the cycles pushed; its handler drains them on the capture queue.
  DispatchSourceData cycles;

  // Data thread only: of the cycles pushed since the capture queue was last
  // woken.
  int64_t waitingNs = 0;

  // Capture queue only.
  std::vector<float> cycle;
  std::vector<float> silence;
  std::unique_ptr<RateMatch> rateMatch;  // made with the ring
  std::vector<float> matched;  // a cycle brought to our rate
};

// Hands one cycle of frames (two channels, interleaved) to block on the
// capture queue, at *sampleTime, which then moves on by frames; the call is
// marked on clock (Handing).
void deliverCycle(const AudioDeviceIOBlock& block, uint64_t* sampleTime, float* samples,
                  uint32_t frames, StreamClock* clock);

// Hands frames of silence to block, in cycles of at most zeros' length.
void deliverSilence(const AudioDeviceIOBlock& block, uint64_t* sampleTime,
                    std::vector<float>& zeros, uint64_t frames, StreamClock* clock);

// Capture queue: delivers what the rings of clock's captures hold, oldest
// capture first, and lets go of those that are quiet.
void drainCaptures(StreamClock& clock);

// Capture queue, unless delivering says the stream has ended:
// drainCaptures(), then, if nothing has moved the stream on for
// kSilenceLagNs, silence up to now.
void keepTime(StreamClock& clock, const std::atomic<bool>& delivering,
              const AudioDeviceIOBlock& block, uint64_t* sampleTime, std::vector<float>& zeros,
              uint32_t rate);

}  // namespace pwb
