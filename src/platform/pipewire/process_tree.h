// Which processes descend from which, as /proc has it now.
#pragma once

#include <cstdint>

namespace pwb {

// Is ancestor among the parents, grandparents and so on of pid? False when
// either is no running process (or pid is ancestor itself).
bool descendsFrom(int32_t pid, int32_t ancestor);

// Is pid, with every process below it, for a host to leave out? Not when it
// stands above our own parent (PID 1, a service manager, a session leader):
// its tree would hold the host and everything beside it. Our parent itself,
// the usual host, leaves out its tree.
bool leavesOutItsTree(int32_t pid);

}  // namespace pwb
