// Internal to the PipeWire backing of core_audio.h: the one connection to
// the server, the graph as the registry describes it, and the seam between
// the property side (connection.cc, properties.cc) and the tap side
// (tap.cc, capture.cc).
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio.h"

namespace pwb {

// One registry global. Property texts are valid UTF-8.
struct Global {
  uint32_t id = 0;
  std::string type;  // PW_TYPE_INTERFACE_Node, _Port, _Link, _Client, _Metadata ...
  std::map<std::string, std::string> props;
  // Nodes only: the state from the node's info events, once known, and
  // the rate of its format when last asked for (see graphRate).
  std::optional<pw_node_state> state;
  std::optional<uint32_t> formatRate;
  // Playback streams only: the channel positions of the node's own format
  // (the application's, before PipeWire converts it for the sink), once
  // known; empty for a format without positions.
  std::optional<std::vector<std::string>> formatChannels;

  const std::string* prop(const char* key) const {
    auto it = props.find(key);
    return it == props.end() ? nullptr : &it->second;
  }
};

class Capture;

struct Connection {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;

  // Everything below is touched only on the loop's thread or with the loop
  // locked.
  std::map<uint32_t, Global> globals;
  // Called on the loop's thread (loop locked) after a global is added or
  // just before it is removed. Nodes and clients count as added once their
  // first info has arrived: their props and a node's state are complete.
  std::vector<std::function<void(const Global&)>> onAdded;
  std::vector<std::function<void(const Global&)>> onRemoved;
  bool broken = false;  // the server went away or reported a fatal error
  // The captures running on this connection (capture.cc); their hooks are in
  // onAdded once the first has started.
  std::vector<Capture*> captures;
  bool captureHooks = false;

  // broken, readable without the loop lock.
  std::atomic<bool> lost{false};
};

// The process-wide connection, made on first use; null when no server is
// reachable. Never blocks for long. Once a connection has broken, the next
// call makes a fresh one if a server is reachable again, and frees the
// broken one whole (loop thread, socket, context) as soon as no capture
// runs on it any more. So a pointer from here is the caller's only until its
// next call, on any thread, that finds the connection broken; a capture
// keeps its connection until it is stopped.
Connection* connection();

// A round trip to the server, so that the graph is as the server has it
// now. The caller holds the loop lock. False on a timeout or a broken
// connection.
bool roundTrip(Connection* c);

// A registry ID written as decimal text (link.output.node, client.id ...).
std::optional<uint32_t> parseId(const std::string* text);

// A property's text (null when it is not set) against what it must be, or
// begin with.
inline bool is(const std::string* text, const char* expected) {
  return text && *text == expected;
}
inline bool startsWith(const std::string* text, const char* prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

// Does a link lead into node from a node that passes test?
bool fedBy(const std::map<uint32_t, Global>& globals, uint32_t node,
           bool (*test)(const Global& source));

// A fresh object ID for a process, device, tap or capture device: never 0
// or 1, never handed out twice.
AudioObjectID allocateObjectID();

// The PID of a process object; nothing when the object is not one. The
// caller holds the loop lock.
std::optional<int32_t> processPid(Connection* c, AudioObjectID object);

// The operating-system process of a node: that of its client (see
// clientPid), where the client speaks for others the node's own
// application.process.id first. The caller holds the loop lock.
std::optional<int32_t> nodePid(Connection* c, const Global& node);

// The graph's sample rate as a capture would run now: the format rate of the
// default sink while it runs (else of a running driver when there is no
// default sink), else the configured rate (clock.force-rate or clock.rate of
// the "settings" metadata, else the server's default.clock.rate, else
// 48000). The caller holds the loop lock; may make a round trip.
uint32_t graphRate(Connection* c);

// Tap side: the properties of process taps and capture devices.
// kAudioHardwareBadObjectError when object is neither.
OSStatus tapObjectGetPropertyDataSize(AudioObjectID object,
                                      const AudioObjectPropertyAddress* address,
                                      uint32_t* outDataSize);
OSStatus tapObjectGetPropertyData(AudioObjectID object,
                                  const AudioObjectPropertyAddress* address,
                                  uint32_t* ioDataSize, void* outData);

}  // namespace pwb
