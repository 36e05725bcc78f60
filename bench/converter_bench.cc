// CPU cost of converting the tap's audio for the host, one 10 ms IO cycle at
// a time, as the capture does it: a view over the cycle's memory, an output
// buffer sized for it, one conversion. items_per_second counts input frames,
// so rate / items_per_second is the share of one core a live stream takes;
// audio_seconds is the same as seconds of audio per second of CPU.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/av_audio.h"

namespace {

void ConvertCycles(benchmark::State& state) {
  const double rate = double(state.range(0));
  const uint32_t frames = uint32_t(rate / 100);
  const AudioStreamBasicDescription tap = {
      rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
      8, 1, 8, 2, 32, 0};
  auto inFormat = AVAudioFormat::initWithStreamDescription(tap);
  auto outFormat = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, 48000, 2, true);
  auto converter = AVAudioConverter::initFromFormat(inFormat, outFormat);
  if (!converter) {
    state.SkipWithError("no converter");
    return;
  }

  // A second of a 1 kHz tone, played round in cycles.
  const uint32_t cycles = 100;
  std::vector<float> tone(size_t(frames) * cycles * 2);
  for (size_t f = 0; f < tone.size() / 2; ++f)
    tone[2 * f] = tone[2 * f + 1] = float(0.5 * std::sin(2 * M_PI * 1000 * double(f) / rate));

  uint32_t cycle = 0;
  int64_t produced = 0;
  for (auto _ : state) {
    AudioBufferListWith<1> list;
    list.mBuffers[0] = {2, frames * 8, tone.data() + size_t(cycle) * frames * 2};
    cycle = (cycle + 1) % cycles;

    auto view = AVAudioPCMBuffer::initWithPCMFormat(inFormat, list.list());
    const uint32_t capacity = uint32_t(view->frameLength() * 48000.0 / rate) + 32;
    auto output = AVAudioPCMBuffer::initWithPCMFormat(outFormat, capacity);
    bool supplied = false;
    std::optional<NSError> error;
    converter->convertToBuffer(
        *output, &error,
        [&](uint32_t, AVAudioConverterInputStatus* status) -> std::shared_ptr<AVAudioPCMBuffer> {
          if (supplied) {
            *status = AVAudioConverterInputStatus_NoDataNow;
            return nullptr;
          }
          supplied = true;
          *status = AVAudioConverterInputStatus_HaveData;
          return view;
        });
    if (error) {
      state.SkipWithError("conversion failed");
      return;
    }
    produced += output->frameLength();
    benchmark::DoNotOptimize(output->int16ChannelData()[0][0]);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * frames);
  state.counters["audio_seconds"] =
      benchmark::Counter(double(state.iterations()) * 0.01, benchmark::Counter::kIsRate);
  state.counters["out_frames_per_cycle"] = double(produced) / double(state.iterations());
}

BENCHMARK(ConvertCycles)->ArgName("rate")->Arg(48000)->Arg(44100);

}  // namespace
