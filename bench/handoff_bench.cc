// CPU cost of handing one IO cycle from PipeWire's data thread to the capture
// queue: a push of 10 ms of stereo float at 48000 Hz on the producer's side
// and the pop that copies it out on the consumer's, in one thread.
// items_per_second counts frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "platform/pipewire/handoff.h"

namespace {

void HandOffCycles(benchmark::State& state) {
  const uint32_t frames = uint32_t(state.range(0));
  // A ring of 2 s at 48000 Hz, as the capture makes it.
  pwb::CycleHandoff handoff(96000, 1024);
  std::vector<float> cycle(size_t(frames) * pwb::CycleHandoff::kChannels, 0.25f);
  std::vector<float> out;
  for (auto _ : state) {
    handoff.push(cycle.data(), frames);
    handoff.pop(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}
BENCHMARK(HandOffCycles)->Arg(480)->Arg(8192);

}  // namespace
