// SPDX-License-Identifier: MIT
// Internal to the PipeWire backing: what a capture's graph rules
// (graph_rules.h) look at, as plain data. The live side fills it from the
// registry mirror and /proc; tests fill it from a recorded graph. Nothing
// here reads /proc or calls PipeWire.
#pragma once

#include <pipewire/link.h>  // PW_TYPE_INTERFACE_Link
#include <pipewire/port.h>  // PW_TYPE_INTERFACE_Port

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/pipewire/registry.h"

namespace pwb {

// The registry's globals looked up by how they join: kept beside a mirror
// as globals come and go.
struct GraphIndex {
  std::map<uint32_t, std::vector<uint32_t>> portsOf;       // node -> its ports
  std::map<uint32_t, std::map<uint32_t, uint32_t>> feeds;  // node -> link -> node it comes from
  std::map<uint32_t, std::map<uint32_t, uint32_t>> feedsInto;  // node -> link -> node it feeds
  std::map<std::string, std::set<uint32_t>> groups;        // node.link-group -> its nodes
  std::map<std::string, uint32_t> devicesByName;           // node.name of Audio/* nodes
  std::set<uint32_t> playback;  // Stream/Output/Audio nodes
  std::set<uint32_t> clients;

  // g came (added) or goes; a node's props are those it has now.
  void note(const Global& g, bool added);
};

GraphIndex indexOf(const Globals& globals);

// What /proc says of one process, as far as it was read.
struct ProcessFacts {
  int32_t parent = -1;          // -1: not known
  bool runsPipeWire = false;    // the pipewire or pipewire-pulse binary
  std::optional<std::string> program;  // the file name of what it runs
  std::vector<int32_t> nspid;   // its PID in ours and each namespace below
  std::optional<std::string> flatpak;  // the Flatpak application it runs in
};

// One tap of the capture: the processes it lists, whether it takes all
// but them (exclusive) or them alone, and which of them leave out (or
// bring in) their descendants too.
struct TapRule {
  std::vector<int32_t> pids;
  bool exclusive = true;
  std::vector<int32_t> treeRoots;
};

struct GraphSnapshot {
  const Globals* globals = nullptr;
  const GraphIndex* index = nullptr;
  uint32_t captureNode = SPA_ID_INVALID;  // ours
  uint32_t playersNode = SPA_ID_INVALID;  // where the players taken one by one go
  std::optional<std::string> mainDevice;  // node.name of the sink whose clock we follow
  int32_t self = 0;    // our PID
  int32_t parent = 0;  // our parent's
  // The server counts PIDs in our namespace (see noteServerPidNamespace).
  bool serverPidsOurs = true;
  std::vector<TapRule> taps;
  // The processes the graph names, their ancestors, and the sandboxed ones
  // a bridge's client may stand for; by the PID we know them by.
  std::map<int32_t, ProcessFacts> processes;
  // Verdicts on a process made before, kept for the life of its stream
  // (node -> taken) or client (client -> left out): a process re-parented
  // later keeps the verdict, and /proc is not read again for it.
  std::map<uint32_t, bool> kept, keptClients;
  // Playback streams still in their first moments (see routed()): taken
  // before anything but a capture links them.
  std::set<uint32_t> starting;

  const Global* find(uint32_t id) const {
    auto it = globals->find(id);
    return it == globals->end() ? nullptr : &it->second;
  }
};

}  // namespace pwb
