// Private to the property side of the PipeWire backing: what the connection
// keeps beyond the Connection that the tap side sees.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "platform/pipewire/connection.h"

namespace pwb {

struct Server;

// A proxy bound to follow one global: a node's or client's info, or the
// values of a metadata object.
struct Bound {
  Server* server = nullptr;
  uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  bool announced = false;  // the onAdded hooks have heard of it
};

struct Server : Connection {
  spa_hook coreListener{};
  spa_hook registryListener{};

  // As Connection's fields: loop thread, or loop locked.
  std::map<uint32_t, Bound*> bound;
  uint64_t bindCount = 0;
  int doneSeq = 0;
  std::map<std::string, std::string> coreProps;
  // Metadata global -> its values for subject 0.
  std::map<uint32_t, std::map<std::string, std::string>> metadata;
  // Sinks as device objects.
  std::map<uint32_t, AudioObjectID> deviceByNode;
  std::map<AudioObjectID, uint32_t> nodeByDevice;
  // A 'prs#' size query just made a round trip that its read may reuse.
  bool processListFresh = false;
};

// The current connection, as connection() returns it.
Server* server();

// The process object of pid, allocated on first sight and kept for the life
// of the process.
AudioObjectID noteProcess(int32_t pid);

// The process of a client: the PID the kernel gave the server for its
// socket (pipewire.sec.pid). Only a client whose verified process is
// PipeWire's own binary (pipewire-pulse, which connects once for each of its
// clients) speaks for another process, so its application.process.id
// serves there; a claim that is no valid PID leaves the verified one. A
// client without a verified PID is known by its claim alone.
std::optional<int32_t> clientPid(const Global& client);

// The device object of a sink node, allocated on first sight; loop locked.
AudioObjectID deviceObject(Server* s, uint32_t nodeId);

// The node name in the "default" metadata's default.audio.sink; loop locked.
std::optional<std::string> defaultSinkName(Server* s);

}  // namespace pwb
