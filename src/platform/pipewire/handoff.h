// SPDX-License-Identifier: MIT
// The bounded hand-off of IO cycles from PipeWire's real-time data thread to
// the capture queue: one producer, one consumer, preallocated storage.
// Written here because spa_ringbuffer leaves a full ring to the writer to
// avoid, while this one must overwrite the oldest audio and let the reader
// notice.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace pwb {

// Stereo float cycles, interleaved, in a ring of frames, with a ring of cycle
// records beside it. The producer never blocks, allocates or waits for the
// consumer: when the rings are full it overwrites the oldest audio, and the
// consumer skips what was overwritten, also when that happens while it is
// copying. Every field that both sides touch is atomic, so the overlap is a
// detected race, not undefined behaviour. Once the consumer has taken every
// cycle, the next one goes to the start of both rings again: a consumer
// that keeps up touches only as much of the rings as it lets wait, and the
// rest, which only a stalled consumer needs, stays unmapped memory.
class CycleHandoff {
 public:
  static constexpr uint32_t kChannels = 2;

  // Room for capacityFrames frames and capacityCycles cycles, both at least
  // 1. oneThread: the producer and the consumer never run at once (a node
  // whose cycles the capture queue runs, PipeWire 1.x). The samples are then
  // plain memory, copied in blocks; otherwise each is stored and loaded
  // atomically, one by one, which no compiler vectorises.
  CycleHandoff(uint32_t capacityFrames, uint32_t capacityCycles, bool oneThread = false);
  CycleHandoff(const CycleHandoff&) = delete;
  CycleHandoff& operator=(const CycleHandoff&) = delete;

  // One channel of a producer's cycle: sample i at samples[i * stride], and
  // what it weighs on each side of the stereo ring.
  struct Plane {
    const float* samples;
    uint32_t stride;
    float left, right;
  };

  // Producer side, real-time safe. Appends one cycle of frames, each side the
  // weighted sum of the planes (silence when there are none). A cycle longer
  // than the whole ring keeps only its last capacityFrames frames; the
  // consumer gets the ones before as lost. rate: the
  // cycle's own sample rate, for the consumer (0: the consumer's).
  void push(const Plane* planes, uint32_t count, uint32_t frames, uint32_t rate = 0);

  // The same for interleaved frames of stride floats (or silence when
  // samples is null): channel 0 is left and channel 1 right.
  void push(const float* samples, uint32_t frames, uint32_t stride = kChannels) {
    if (samples == nullptr) return push(static_cast<const Plane*>(nullptr), 0, frames);
    const Plane planes[] = {{samples, stride, 1, 0}, {samples + 1, stride, 0, 1}};
    push(planes, 2, frames);
  }

  // Consumer side. Copies the oldest intact cycle into out (frames × 2
  // floats) and returns true; false when nothing is waiting. *lostFrames,
  // when given, is how many frames were overwritten between the cycle
  // popped before and this one: what stood there, in place. *rate, when
  // given, is the rate the cycle was pushed with.
  bool pop(std::vector<float>& out, uint64_t* lostFrames = nullptr, uint32_t* rate = nullptr);

  // Cycles the consumer skipped because they were overwritten.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  uint32_t capacityFrames() const { return capacityFrames_; }

 private:
  struct Record {
    // 2c+1 while cycle c is being written into this record, 2c+2 once it is
    // complete.
    std::atomic<uint64_t> sequence{0};
    std::atomic<uint64_t> start{0};  // first frame, counted from the beginning
    std::atomic<uint32_t> frames{0};
    std::atomic<uint32_t> rate{0};
    // The frames skipped by going back to the ring's start, up to and with
    // this cycle: they were never audio, so none of them is lost.
    std::atomic<uint64_t> skipped{0};
  };

  const uint32_t capacityFrames_;
  const uint32_t capacityCycles_;
  const bool oneThread_;
  std::unique_ptr<float[]> samples_;
  std::unique_ptr<Record[]> records_;

  // Frames up to this count may already be overwritten in the ring: the
  // producer raises it before it writes.
  std::atomic<uint64_t> claimed_{0};
  // Cycles complete so far.
  std::atomic<uint64_t> published_{0};
  std::atomic<uint64_t> dropped_{0};
  // The cycle after the last one the consumer popped: when it is the
  // producer's next, everything was taken.
  std::atomic<uint64_t> taken_{0};
  // The cycle the producer went on at when it last went back to the start
  // of the rings: none before it that the consumer has not read exists.
  std::atomic<uint64_t> resumedAt_{0};

  // Producer only.
  uint64_t writeFrame_ = 0;
  uint64_t writeCycle_ = 0;
  uint64_t skipped_ = 0;
  // Consumer only.
  uint64_t readCycle_ = 0;
  uint64_t readFrame_ = 0;  // the frame after the last one popped
  uint64_t readSkipped_ = 0;  // its record's skipped
};

}  // namespace pwb
