// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace vep {

// One poll: the JSON array of the processes whose audio input is running,
// without the line feed.
std::string micUsersLine();

// Writes micUsersLine() every 2 seconds until the parent process changes,
// then exits with status 0. Never returns.
[[noreturn]] void micUsers();

}  // namespace vep
