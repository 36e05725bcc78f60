// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>

namespace vep {

// Starts the capture, arms the stop triggers (SIGTERM, SIGINT, the end of
// standard input) and serves the main queue. Never returns.
[[noreturn]] void captureRun(int32_t pid);

}  // namespace vep
