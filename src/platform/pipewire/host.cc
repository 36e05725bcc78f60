// SPDX-License-Identifier: MIT
#include "platform/pipewire/host.h"

#include <unistd.h>

#include "platform/pipewire/bundle.h"
#include "platform/pipewire/processes.h"

namespace pwb {

// Tries sources from the most telling to the least, the registry's clients before the process's
// own facts, and takes the first non-empty name, so the result is never empty.
std::string hostName(const Globals& globals) {
  const pid_t parent = getppid();
  // getppid gives 0 for a parent outside the tool's pid namespace.
  if (parent <= 1) return "vepaudio";
  for (auto& [id, g] : globals) {
    if (g.type != PW_TYPE_INTERFACE_Client || clientPid(g) != parent) continue;
    const std::string* name = g.prop(PW_KEY_APP_NAME);
    // An unnamed client doesn't end the search: the parent may have another that states a name.
    if (name && !name->empty()) return *name;
  }
  BundleFacts facts;
  readProcFacts(parent, facts);
  if (std::string name = programName(facts.cmdline); !name.empty()) return name;
  if (std::string comm = processComm(parent); !comm.empty()) return comm;
  return "vepaudio";
}

}  // namespace pwb
