// SPDX-License-Identifier: MIT
// Internal to the PipeWire backing of core_audio.h: the one connection to
// the server, which owns the registry mirror (registry.h) and feeds it: its
// life and round trips in connection.cc, its registry listener in
// registry_listener.cc. The facts read from the mirror are processes.cc's
// and graph.cc's.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core_audio.h"
#include "platform/pipewire/registry.h"

namespace pwb {

class Capture;
struct Bound;  // registry_listener.cc

struct Connection {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};

  // Everything below is touched only on the loop's thread or with the loop
  // locked.
  Globals globals;  // the mirror
  // Called after a global is added, after a playback stream's format changed
  // its channel positions, or just before one that was added is removed.
  // Nodes and clients count as added once their first info has arrived:
  // their props and a node's state are complete.
  std::vector<std::function<void(const Global&)>> onAdded;
  std::vector<std::function<void(const Global&)>> onRemoved;
  bool broken = false;  // the server went away or reported a fatal error
  std::vector<std::function<void()>> onBroken;  // called as broken is set
  // The captures running on this connection (capture.cc); their hooks are in
  // onAdded and onRemoved once the first has started.
  std::vector<Capture*> captures;
  bool captureHooks = false;
  bool captureNodesReady = false;  // see prepareCaptureNodes
  bool profilerReady = false;  // see clockRate

  std::map<uint32_t, Bound*> bound;
  uint64_t bindCount = 0;
  int doneSeq = 0;
  Props coreProps;
  // Metadata global -> its values for subject 0.
  std::map<uint32_t, Props> metadata;
  // Sinks as device objects.
  std::map<uint32_t, AudioObjectID> deviceByNode;
  std::map<AudioObjectID, uint32_t> nodeByDevice;
  // A 'prs#' size query just made a round trip that its read may reuse.
  bool processListFresh = false;

  // broken, readable without the loop lock.
  std::atomic<bool> lost{false};
};

// The process-wide connection, made on first use; null when no server is
// reachable, and then *why (when asked) says so: kAudioHardwareNotRunningError
// when nothing answers on the server's socket or the server does not answer
// in time, kAudio_MemFullError when the system refused the connection's
// threads. A server that is not there costs one refused connect(): the
// client is built only once something answers. Never blocks for long. Once
// a connection has broken, the next call makes a fresh one if a server is
// reachable again. A connection is freed whole once nobody holds it: each
// caller holds it for as long as it uses it (a capture for its whole life),
// and the last to let go must not be one of its own threads.
std::shared_ptr<Connection> connection(OSStatus* why = nullptr);

// Readies a connection for capture nodes, once: client nodes and, where
// the capture's node runs on the data thread (PipeWire 0.3.65), that thread
// with real-time scheduling where the system grants it. The caller
// holds the loop lock. kAudioHardwareNoError, or the status of what would
// not load.
OSStatus prepareCaptureNodes(Connection* c);

// A round trip to the server, so that the graph is as the server has it
// now. The caller holds the loop lock. False on a timeout or a broken
// connection.
bool roundTrip(Connection* c);

// Loop thread: the server is gone. Wakes every waiter.
void markBroken(Connection* c);

// Starts feeding the registry's events into c->globals; loop locked.
void mirrorRegistry(Connection* c);

// Drops every bound proxy; loop stopped or locked.
void unbindAll(Connection* c);

// Asks the server for a node's current format, whose rate the mirror keeps
// in Global::formatRate once a round trip has passed. False when the node
// is not bound. Loop locked.
bool requestFormat(Connection* c, uint32_t nodeId);

// Tap side: the properties of process taps and capture devices.
// kAudioHardwareBadObjectError when object is neither.
OSStatus tapObjectGetPropertyDataSize(AudioObjectID object,
                                      const AudioObjectPropertyAddress* address,
                                      uint32_t* outDataSize);
OSStatus tapObjectGetPropertyData(AudioObjectID object,
                                  const AudioObjectPropertyAddress* address,
                                  uint32_t* ioDataSize, void* outData);

}  // namespace pwb
