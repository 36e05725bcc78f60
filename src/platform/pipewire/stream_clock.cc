// SPDX-License-Identifier: MIT
// The monotonic clock a capture's stream is measured by.
#include "platform/pipewire/stream_clock.h"

#include <time.h>

namespace pwb {

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace pwb
