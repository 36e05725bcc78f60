// SPDX-License-Identifier: MIT
// CPU cost of converting the tap's audio for the host, one 10 ms IO cycle at
// a time, through the capture's own per-cycle conversion (Tap::convert).
// items_per_second counts input frames, so rate / items_per_second is the
// share of one core a live stream takes; audio_seconds is the same as
// seconds of audio per second of CPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "cycles.h"
#include "capture/tap.h"

namespace {

void ConvertCycles(benchmark::State& state) {
  const double rate = double(state.range(0));
  std::shared_ptr<vep::Tap> tap = bench::tapAt(rate);
  if (!tap->converter) {
    state.SkipWithError("no converter");
    return;
  }
  bench::Tone tone(rate);
  uint32_t cycle = 0;
  int64_t produced = 0;
  for (auto _ : state) {
    AudioBufferListWith<1> list;
    list.mBuffers[0] = {2, tone.frames * 8, tone.cycle(cycle++)};
    std::span<const uint8_t> bytes = tap->convert(list.list());
    produced += int64_t(bytes.size() / 4);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * tone.frames);
  state.counters["audio_seconds"] =
      benchmark::Counter(double(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
  state.counters["out_frames_per_cycle"] = double(produced) / double(state.iterations());
}

BENCHMARK(ConvertCycles)->ArgName("rate")->Arg(48000)->Arg(44100);

}  // namespace
