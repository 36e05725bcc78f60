// SPDX-License-Identifier: MIT
#include "platform/pipewire/rate_match.h"

namespace pwb {
namespace {

// Converts cycles at a foreign rate to rate_ through one soxr resampler that lives as long as that
// rate lasts. A cycle at rate_, or at yet another rate, first flushes it, so output stays in order
// of input.
constexpr unsigned kChannels = 2;

// Appends what the resampler gives for frames in (null: its end) to out.
void drainInto(soxr_t resampler, const float* in, size_t frames, size_t room,
               std::vector<float>& out) {
  size_t used = 0;
  do {
    const size_t at = out.size();
    out.resize(at + room * kChannels);
    size_t taken = 0, given = 0;
    soxr_error_t error = soxr_process(resampler, in, frames - used, &taken, out.data() + at, room,
                                      &given);
    out.resize(at + given * kChannels);
    // Without input the loop runs until a call gives nothing: the resampler is then empty.
    if (error != nullptr || (taken == 0 && given == 0)) return;
    used += taken;
    if (in != nullptr) in += taken * kChannels;
  } while (in != nullptr ? used < frames : true);
}

}  // namespace

RateMatch::~RateMatch() {
  if (resampler_ != nullptr) soxr_delete(resampler_);
}

void RateMatch::flush(std::vector<float>& out) {
  // No foreign rate is 0, so the next one makes a new resampler; the old one has been told its
  // input ended.
  from_ = 0;
  if (resampler_ == nullptr) return;
  drainInto(resampler_, nullptr, 0, 4096, out);
  soxr_delete(resampler_);
  resampler_ = nullptr;
}

void RateMatch::take(const float* samples, uint32_t frames, uint32_t rate,
                     std::vector<float>& out) {
  if (rate == 0 || rate == rate_) {
    flush(out);
    out.insert(out.end(), samples, samples + size_t(frames) * kChannels);
    return;
  }
  if (rate != from_) {
    flush(out);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    resampler_ = soxr_create(rate, rate_, kChannels, &error, &io, &quality, nullptr);
    if (error != nullptr) resampler_ = nullptr;
    // Set even when creation failed, so it is not tried again each cycle.
    from_ = rate;
  }
  // 1024 frames at 44100 for 48000 make 1114, so room is 1178.
  const size_t room = size_t(frames) * rate_ / rate + 64;
  if (resampler_ == nullptr) {
    // No resampler: the cycle's length stands as silence, so time is kept.
    out.resize(out.size() + (room - 64) * kChannels, 0.0f);
    return;
  }
  drainInto(resampler_, samples, frames, room, out);
}

}  // namespace pwb
