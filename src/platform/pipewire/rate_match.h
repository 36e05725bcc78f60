// SPDX-License-Identifier: MIT
// Cycles that the graph ran at another rate than the capture's, brought to
// the capture's rate on the capture queue. The capture's ports run at
// whatever rate the graph runs at, while the tap's format is fixed when the
// tap is made; a desktop graph changes rate when a player asks for another.
#pragma once

#include <soxr.h>

#include <cstdint>
#include <vector>

namespace pwb {

class RateMatch {
 public:
  explicit RateMatch(uint32_t rate) : rate_(rate) {}
  ~RateMatch();
  RateMatch(const RateMatch&) = delete;
  RateMatch& operator=(const RateMatch&) = delete;

  // Appends to out one cycle of interleaved stereo frames that ran at rate,
  // at the capture's rate. What the resampler still holds of cycles at
  // another rate comes out first, so that no frame is lost when the rate
  // changes, and a cycle at the capture's own rate goes on as it is.
  void take(const float* samples, uint32_t frames, uint32_t rate, std::vector<float>& out);

  // Appends to out what the resampler still holds, and lets it go.
  void flush(std::vector<float>& out);

  // Does the resampler hold frames of an earlier cycle?
  bool holding() const { return resampler_ != nullptr; }

 private:

  const uint32_t rate_;
  uint32_t from_ = 0;  // the rate the resampler takes
  soxr_t resampler_ = nullptr;
};

}  // namespace pwb
