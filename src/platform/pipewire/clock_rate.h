// SPDX-License-Identifier: MIT
// The rate a driver's clock runs at, as the server's profiler reports it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/pipewire/connection.h"

namespace pwb {

// Loop locked. The rate of driver's clock in its next cycle, heard from the
// server's profiler within a short wait; none when the server has no
// profiler, driver runs no cycle meanwhile, or the connection breaks.
std::optional<uint32_t> clockRate(Connection* c, uint32_t driver);

}  // namespace pwb
