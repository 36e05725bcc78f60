// SPDX-License-Identifier: MIT
// Finding the server before building a client for it.
#pragma once

namespace pwb {

// A socket connected to the server's, found where libpipewire's native
// protocol looks for it: PIPEWIRE_REMOTE when it is a path, else that name
// (or pipewire-0) in PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR or USERPROFILE,
// then in /run/pipewire. -1 when nothing listens there. Never blocks; a
// server that is not there costs one refused connect().
int openServerSocket();

}  // namespace pwb
