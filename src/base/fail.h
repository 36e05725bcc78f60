// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace vep {

// Writes "vepaudio: " + message + a line feed to standard error in one write
// and ends the process with status.
[[noreturn]] void fail(std::string_view message, int status = 1);

}  // namespace vep
