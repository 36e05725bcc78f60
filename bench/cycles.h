// SPDX-License-Identifier: MIT
// What the benchmarks feed the capture's sample path: a Tap set up for a
// graph rate without an audio system, and a 1 kHz tone cut into cycles (10 ms
// unless told).
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/tap.h"

namespace bench {

inline std::shared_ptr<vep::Tap> tapAt(double rate) {
  std::shared_ptr<vep::Tap> tap = vep::Tap::make();
  const AudioStreamBasicDescription format = {
      rate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
      8, 1, 8, 2, 32, 0};
  tap->inFormat = AVAudioFormat::initWithStreamDescription(format);
  tap->converter = AVAudioConverter::initFromFormat(tap->inFormat, tap->outFormat);
  return tap;
}

// kCycles cycles of the tone, played round one at a time.
struct Tone {
  static constexpr uint32_t kCycles = 100;

  explicit Tone(double rate, uint32_t cycleFrames = 0)
      : frames(cycleFrames ? cycleFrames : uint32_t(rate / 100)),
        samples(size_t(frames) * kCycles * 2) {
    for (size_t f = 0; f < samples.size() / 2; ++f)
      samples[2 * f] = samples[2 * f + 1] =
          float(0.5 * std::sin(2 * M_PI * 1000 * double(f) / rate));
  }
  float* cycle(uint32_t n) { return samples.data() + size_t(n % kCycles) * frames * 2; }

  const uint32_t frames;
  std::vector<float> samples;
};

}  // namespace bench
