// SPDX-License-Identifier: MIT
// CPU cost of converting the tap's audio for the host, one 10 ms IO cycle at
// a time, through the capture's own per-cycle conversion (Tap::convert).
// items_per_second counts input frames, so rate / items_per_second is the
// share of one core a live stream takes; audio_seconds is the same as
// seconds of audio per second of CPU.
#include <benchmark/benchmark.h>
#include <time.h>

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

double threadSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// How a cycle finds the machine: right after the last one (hot), after
// the caches were filled with other data (cold), or after a sleep as long as
// the cycle, as the capture queue waits for the graph's next one (paced).
enum Pace { kHot, kCold, kPaced };

// The same conversion timed by the thread's CPU clock around Tap::convert
// alone, at a cycle size of the graph's (2048 frames: a player that asks
// for long cycles), one cycle found each way. cpu_ms_per_audio_s is what a
// second of audio costs; bench/conversion-cost sets it beside a running
// capture's and sox's.
void ConvertPaced(benchmark::State& state) {
  const double rate = double(state.range(0));
  const uint32_t frames = uint32_t(state.range(1));
  const Pace pace = Pace(state.range(2));
  std::shared_ptr<vep::Tap> tap = bench::tapAt(rate);
  if (!tap->converter) {
    state.SkipWithError("no converter");
    return;
  }
  bench::Tone tone(rate, frames);
  // Larger than any last-level cache on the machines this runs on.
  std::vector<uint64_t> other(pace == kCold ? 64u << 17 : 0);
  const timespec cycleTime{0, long(1e9 * frames / rate)};
  uint32_t cycle = 0;
  double cpu = 0;
  for (auto _ : state) {
    if (pace == kCold)
      for (uint64_t& word : other) word += cycle;
    if (pace == kPaced) nanosleep(&cycleTime, nullptr);
    AudioBufferListWith<1> list;
    list.mBuffers[0] = {2, tone.frames * 8, tone.cycle(cycle++)};
    const double before = threadSeconds();
    std::span<const uint8_t> bytes = tap->convert(list.list());
    const double spent = threadSeconds() - before;
    benchmark::DoNotOptimize(bytes.data());
    cpu += spent;
    state.SetIterationTime(spent);
  }
  benchmark::DoNotOptimize(other.data());
  const double audio = double(state.iterations()) * frames / rate;
  state.counters["cpu_ms_per_audio_s"] = 1e3 * cpu / audio;
}

BENCHMARK(ConvertPaced)
    ->ArgNames({"rate", "frames", "pace"})
    ->ArgsProduct({{48000, 44100}, {2048}, {kHot, kCold, kPaced}})
    ->UseManualTime()
    ->Iterations(200);

}  // namespace
