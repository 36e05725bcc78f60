// SPDX-License-Identifier: MIT
// Finding the server before building a client for it.
#pragma once

#include <string>
#include <vector>

namespace pwb {

// A socket connected to the server's, found where libpipewire's native
// protocol looks for it: PIPEWIRE_REMOTE when it is a path, else that name
// (or pipewire-0) in PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR or USERPROFILE,
// then in /run/pipewire. Once one has answered, only that one is tried for
// the rest of the process's life: while the user's server is down, a
// system-wide one must not take its place. -1 when nothing listens there.
// Never blocks; a server that is not there costs one refused connect().
// Callers take turns (connection() holds its gate).
int openServerSocket();

// The same over paths in order; *chosen holds the path that answered first,
// and once it is set only that path is tried.
int openServerSocketAmong(const std::vector<std::string>& paths, std::string* chosen);

}  // namespace pwb
