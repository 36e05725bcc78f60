// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vep {

// The command-line arguments, program name first; set once at start-up.
extern std::vector<std::string>& args;

// The process entry: start-up, then the command's mode. Never returns.
[[noreturn]] void run(int argc, char** argv);

// A PID argument as a 32-bit signed integer: an optional '+' or '-' and ASCII
// decimal digits only; nothing when the text is not that or out of range.
std::optional<int32_t> parsePid(std::string_view text);

}  // namespace vep
