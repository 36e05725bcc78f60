// SPDX-License-Identifier: MIT
// The data path of a capture (see data_path.h): the data thread only folds
// each cycle's ports to stereo as it copies them into the hand-off, and
// wakes the capture queue, whose handler calls the IO block.
#include "platform/pipewire/data_path.h"

#include <algorithm>
#include <mutex>

namespace pwb {
namespace {

// About 2 s of audio, and never less than two of the longest cycle.
constexpr double kHandoffSeconds = 2.0;
// Cycle records for the smallest quantum PipeWire schedules by default.
constexpr uint32_t kSmallestQuantum = 32;

}  // namespace

bool DataPath::prepare(uint32_t ourRate, uint32_t planeCount, uint32_t firstMixPlane,
                       DispatchQueue& queue, const std::weak_ptr<DataPath>& self,
                       bool onQueue) {
  rate = ourRate;
  planes = planeCount;
  mixPlane = firstMixPlane;
  uint32_t frames = std::max(uint32_t(rate * kHandoffSeconds), 2 * kLargestQuantum);
  ring = std::make_unique<CycleHandoff>(frames, frames / kSmallestQuantum, onQueue);
  silence.assign(size_t(kLargestQuantum) * CycleHandoff::kChannels, 0.0f);
  rateMatch = std::make_unique<RateMatch>(rate);

  cycles = DispatchSourceData::makeDataAddSource(queue);
  cycles.setEventHandler([self](uint64_t) {
    if (auto path = self.lock()) path->drain();
  });
  // The capture queue's thread starts here, if the system lets it.
  return cycles.resume();
}

// Real-time: no lock, no allocation, no wait. The ring takes the cycle,
// folded to stereo in the same pass as its copy (a few multiply-adds a
// sample, on the stack), and the merge wakes the capture queue. The cycle's
// time is kept by the graph's clock (cycle_time.h). The graph skips us when
// a playback stream's link to us is counted as an input of ours in the
// server before that stream's own process has been told to wake us: for one
// cycle nothing does, and the graph moves on without us.
void DataPath::process(const spa_io_position* position) {
  CycleTime t;
  const bool isDelivering = delivering.load(std::memory_order_relaxed);
  if (isDelivering && position != nullptr) {
    const spa_io_clock& c = position->clock;
    const CycleFacts facts{c.id, c.nsec, c.position, c.duration, c.rate.denom};
    t = timeCycle(facts, endsAt.load(std::memory_order_relaxed),
                  clock->covered.load(std::memory_order_acquire), rate, ring->capacityFrames(),
                  time);
    claimCycle(clock->covered, rate, time, t);
  }

  // Each input is a port of its own, in the order of kInputs, then the
  // spares', the clock's (not read) and the whole mix's; a port no link
  // leads into has no buffer. Every port's buffers go back each cycle, also
  // those of ports not read now, so that none holds its links' mixer up and
  // a port read again after a while gives this cycle's sound, not an old
  // one. LFE is not read, nor an input whose sound is not wanted now (see
  // folded).
  // A mixer's mute leaves no input folded (silence of the cycle's length);
  // its volume scales each input's weights, so it costs no work a sample.
  const uint32_t folding = mixerVolume.mute.load(std::memory_order_relaxed)
                               ? 0
                               : folded.load(std::memory_order_relaxed);
  const float leftGain = mixerVolume.left.load(std::memory_order_relaxed);
  const float rightGain = mixerVolume.right.load(std::memory_order_relaxed);
  CycleHandoff::Plane taken[kFoldedCount];
  uint32_t count = 0;
  for (uint32_t plane = 0; plane < planes; ++plane) {
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_filter_dequeue_buffer(ports[plane])) {
      if (newest != nullptr) pw_filter_queue_buffer(ports[plane], newest);
      newest = b;
    }
    if (newest == nullptr) continue;
    // The input this plane is, kFoldedCount for the clock's.
    const uint32_t k = plane < kMixFirst    ? plane
                       : plane >= mixPlane ? kMixFirst + plane - mixPlane
                                           : kFoldedCount;
    const spa_data& d = newest->buffer->datas[0];
    if (k < kFoldedCount && (folding >> k & 1) && t.frames > 0 && d.data != nullptr &&
        uint64_t(t.frames) * sizeof(float) <= d.maxsize) {
      const Input& input = foldedInput(k);
      if (input.left != 0 || input.right != 0)
        taken[count++] = {static_cast<const float*>(d.data) + t.trimmed, 1,
                          input.left * leftGain, input.right * rightGain};
    }
    pw_filter_queue_buffer(ports[plane], newest);
  }
  if (isDelivering && (t.silence > 0 || t.frames > 0)) {
    // Silence longer than the ring keeps its length: the ring counts what
    // it cannot hold as overwritten, which stands as silence too.
    for (uint64_t left = t.silence; left > 0;) {
      const uint32_t now = uint32_t(std::min<uint64_t>(left, UINT32_MAX));
      ring->push(static_cast<const CycleHandoff::Plane*>(nullptr), 0, now);
      left -= now;
    }
    // A cycle at another rate than ours is brought to ours on the capture
    // queue (RateMatch).
    if (t.pushed() > 0) ring->push(taken, count, t.pushed(), t.clockRate == rate ? 0 : t.clockRate);
    if (t.endsAt != 0) endsAt.store(t.endsAt, std::memory_order_relaxed);
    // The first cycle goes at once, so that the stream starts without
    // delay; then the capture queue is woken as wakeDue() says.
    const int64_t cycleNs =
        t.clockRate == 0 ? 0 : int64_t(uint64_t(t.pushed()) * 1'000'000'000 / t.clockRate);
    waitingNs += int64_t(t.silence * 1'000'000'000 / rate) + cycleNs;
    if (!cycled.exchange(true, std::memory_order_relaxed) || wakeDue(waitingNs, cycleNs, rate)) {
      waitingNs = 0;
      cycles.mergeData(1);
    }
  }
}

void DataPath::drain() {
  while (delivering.load() && deliverNext()) {
  }
  dueSilence(*clock);
}

void DataPath::drainLeft() {
  while (deliverNext()) {
  }
  // The last frames of a cycle at another rate than ours.
  matched.clear();
  rateMatch->flush(matched);
  deliverMatched();
}

void DataPath::deliverMatched() {
  if (!matched.empty())
    deliverCycle(*block, sampleTime.get(), matched.data(),
                 uint32_t(matched.size() / CycleHandoff::kChannels), clock.get());
}

bool DataPath::deliverNext() {
  uint64_t lost = 0;
  uint32_t cycleRate = 0;
  if (!ring->pop(cycle, &lost, &cycleRate)) return false;
  // What a stalled reader let the ring overwrite stands as silence (in our
  // rate, also if it was of another).
  deliverSilence(*block, sampleTime.get(), silence, lost, clock.get());
  if (cycleRate == 0 && !rateMatch->holding()) {
    deliverCycle(*block, sampleTime.get(), cycle.data(),
                 uint32_t(cycle.size() / CycleHandoff::kChannels), clock.get());
    return true;
  }
  matched.clear();
  rateMatch->take(cycle.data(), uint32_t(cycle.size() / CycleHandoff::kChannels), cycleRate,
                  matched);
  deliverMatched();
  return true;
}

void deliverSilence(const AudioDeviceIOBlock& block, uint64_t* sampleTime,
                    std::vector<float>& zeros, uint64_t frames, StreamClock* clock) {
  const uint64_t most = zeros.size() / CycleHandoff::kChannels;
  while (frames > 0) {
    uint32_t now = uint32_t(std::min(frames, most));
    deliverCycle(block, sampleTime, zeros.data(), now, clock);
    frames -= now;
  }
}

void deliverCycle(const AudioDeviceIOBlock& block, uint64_t* sampleTime, float* samples,
                  uint32_t frames, StreamClock* clock) {
  AudioBufferList input;
  input.mNumberBuffers = 1;
  input.mBuffers[0].mNumberChannels = CycleHandoff::kChannels;
  input.mBuffers[0].mDataByteSize = uint32_t(frames * CycleHandoff::kChannels * sizeof(float));
  input.mBuffers[0].mData = samples;
  AudioBufferList output{};
  AudioTimeStamp now{double(*sampleTime), uint64_t(monotonicNanoseconds())};
  Handing handing(clock);
  block(&now, &input, &now, &output, &now);
  *sampleTime += frames;
}

void drainCaptures(StreamClock& clock) {
  std::vector<std::shared_ptr<DataPath>> paths;
  {
    std::lock_guard<std::mutex> hold(clock.lock);
    std::erase_if(clock.feeding, [](const std::weak_ptr<DataPath>& p) { return p.expired(); });
    for (const std::weak_ptr<DataPath>& p : clock.feeding)
      if (auto path = p.lock()) paths.push_back(std::move(path));
  }
  for (const std::shared_ptr<DataPath>& path : paths) {
    if (!path->quiet.load()) {
      path->drain();
      continue;
    }
    path->drainLeft();
    std::lock_guard<std::mutex> hold(clock.lock);
    std::erase_if(clock.feeding,
                  [&](const std::weak_ptr<DataPath>& p) { return p.lock() == path; });
  }
}

void keepTime(StreamClock& clock, const std::atomic<bool>& delivering,
              const AudioDeviceIOBlock& block, uint64_t* sampleTime, std::vector<float>& zeros,
              uint32_t rate) {
  if (!delivering.load()) return;
  // What the rings hold comes first: what a capture taken out of service
  // left there, before any cycle of the one that took over, and everything
  // before the silence.
  drainCaptures(clock);
  const int64_t now = monotonicNanoseconds();
  int64_t covered = clock.covered.load(std::memory_order_acquire);
  if (covered == 0 || now - covered < kSilenceLagNs) return;
  const uint64_t frames = uint64_t((now - covered) * int64_t(rate) / 1'000'000'000);
  if (frames == 0) return;
  const int64_t until = covered + int64_t(frames * 1'000'000'000 / rate);
  // A cycle pushed meanwhile has moved the clock on: it is the stream's.
  if (!clock.covered.compare_exchange_strong(covered, until, std::memory_order_acq_rel)) return;
  deliverSilence(block, sampleTime, zeros, frames, &clock);
  dueSilence(clock);
}

}  // namespace pwb
