// SPDX-License-Identifier: MIT
// One IO cycle end to end through the PipeWire backing's path, without the
// server: the data thread's copy into the hand-off and its wake-up of the
// capture queue (a data source), then on the queue the copy out of the
// hand-off and the capture's conversion. The benchmark thread plays the data
// thread and waits, spinning, until the queue has converted the cycle, so
// the real time per iteration is the cycle's latency from push to bytes
// ready; the CPU time counts the data thread's side only.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "cycles.h"
#include "platform/dispatch.h"
#include "platform/pipewire/handoff.h"

namespace {

struct Consumer {
  std::shared_ptr<vep::Tap> tap;
  pwb::CycleHandoff ring{96000, 3000};  // as a capture at 48 kHz makes it
  std::vector<float> cycle;
  std::atomic<uint64_t> converted{0};
  uint64_t bytes = 0;
};

void HandoffCycles(benchmark::State& state) {
  const double rate = double(state.range(0));
  // Never freed: the queue and its source live until the process ends.
  auto* c = new Consumer;
  c->tap = bench::tapAt(rate);
  if (!c->tap->converter) {
    state.SkipWithError("no converter");
    return;
  }
  DispatchQueue queue = DispatchQueue::serial("bench.tap");
  DispatchSourceData source = DispatchSourceData::makeDataAddSource(queue);
  source.setEventHandler([c](uint64_t) {
    while (c->ring.pop(c->cycle)) {
      AudioBufferListWith<1> list;
      list.mBuffers[0] = {2, uint32_t(c->cycle.size() * sizeof(float)), c->cycle.data()};
      c->bytes += c->tap->convert(list.list()).size();
      c->converted.fetch_add(1, std::memory_order_release);
    }
  });
  source.resume();

  bench::Tone tone(rate);
  uint64_t pushed = 0;
  for (auto _ : state) {
    c->ring.push(tone.cycle(uint32_t(pushed)), tone.frames);
    source.mergeData(1);
    ++pushed;
    while (c->converted.load(std::memory_order_acquire) < pushed) std::this_thread::yield();
  }
  source.cancel();
  state.SetItemsProcessed(int64_t(state.iterations()) * tone.frames);
  state.counters["dropped"] = double(c->ring.dropped());
}

BENCHMARK(HandoffCycles)->ArgName("rate")->Arg(48000)->Arg(44100)->UseRealTime();

// A cycle of 2048 frames folded from two planes into the ring and taken out
// again on the same thread, as a node whose cycles the capture queue runs
// does it: with the samples stored and loaded one by one (one_thread 0) and
// copied in blocks (1).
void HandoffFoldAndTake(benchmark::State& state) {
  constexpr uint32_t kFrames = 2048;
  pwb::CycleHandoff ring(96000, 3000, state.range(0) != 0);
  std::vector<float> left(kFrames, 0.25f), right(kFrames, -0.5f), cycle;
  const pwb::CycleHandoff::Plane planes[] = {{left.data(), 1, 1, 0}, {right.data(), 1, 0, 1}};
  for (auto _ : state) {
    ring.push(planes, 2, kFrames);
    ring.pop(cycle);
    benchmark::DoNotOptimize(cycle.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
}

BENCHMARK(HandoffFoldAndTake)->ArgName("one_thread")->Arg(0)->Arg(1);

}  // namespace
