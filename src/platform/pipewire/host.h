// SPDX-License-Identifier: MIT
// Whose recording the capture is, as mixers list it: the host's, the process
// that started the tool.
#pragma once

#include <string>

#include "platform/pipewire/registry.h"

namespace pwb {

// Loop locked. The application.name that the tool's parent's own client
// states, else the parent's name as it was started (argv[0]'s file name,
// else its comm); "vepaudio" when the parent is init, the tool having none
// of its own.
std::string hostName(const Globals& globals);

}  // namespace pwb
