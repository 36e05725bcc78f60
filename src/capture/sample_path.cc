// SPDX-License-Identifier: MIT
#include "capture/sample_path.h"

#include <cmath>

namespace vep {

std::optional<uint32_t> outputCapacity(uint32_t frames, double sampleRate) {
  // The product is exact: frames × 48000 < 2^53.
  double x = double(frames) * kOutputRate / sampleRate;
  if (!std::isfinite(x) || !(x > -1.0) || !(x < 4294967296.0)) return std::nullopt;
  uint32_t t = static_cast<uint32_t>(x);  // truncates toward zero
  if (t > UINT32_MAX - 32) return std::nullopt;
  return t + 32;
}

std::string readyLine(double sampleRate) {
  // A rate that is no number prints as 0, and one beyond the 64-bit range
  // as the nearest end of it.
  int64_t rate = 0;
  if (std::isnan(sampleRate))
    rate = 0;
  else if (sampleRate >= 9223372036854775808.0)
    rate = INT64_MAX;
  else if (sampleRate <= -9223372036854775808.0)
    rate = INT64_MIN;
  else
    rate = static_cast<int64_t>(sampleRate);
  return "ready " + std::to_string(rate) + " Hz\n";
}

}  // namespace vep
