// SPDX-License-Identifier: MIT
// The life of a capture's node in the graph: a filter of our own with an
// input port a plane, made, watched and removed with the main loop locked.
// On PipeWire 1.x it is a client of its own, whose cycles and events the
// capture queue runs (node_loop.h); everything here then also holds that
// loop's lock.
#pragma once

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <cstdint>
#include <memory>

#include "platform/core_audio.h"
#include "platform/pipewire/capture.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/node_loop.h"

namespace pwb {

class CaptureNode {
 public:
  // Makes the node for plan, not connected yet, on loop's client if given,
  // else on the main connection's; false when the server takes none.
  bool make(Connection* conn, NodeLoop* loop, const CapturePlan& plan);
  // Adds a port a plane, of which the whole mix's start at mixPlane, into
  // ports; hears its events, for data, with events; connects it, its cycles
  // on its loop's thread or on PipeWire's data thread, and waits until the
  // server has it paused or streaming (changed() tells).
  OSStatus connect(Connection* conn, uint32_t planes, uint32_t mixPlane, void** ports,
                   const pw_filter_events* events, void* data);
  // Its state changed to state: true when it is lost, in its error state or
  // unconnected without our asking (the server took it away). Wakes
  // whoever waits on the loop.
  bool changed(Connection* conn, pw_filter_state state, bool removing);
  // The server's id of the node, once it has told (SPA_ID_INVALID before,
  // or without a node).
  uint32_t nodeId();
  bool ready() const {
    return state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING;
  }
  // Takes it out of the graph; returns once no cycle of it is under way.
  void remove();

  pw_filter* filter = nullptr;
  pw_filter_state state = PW_FILTER_STATE_UNCONNECTED;
  uint32_t id = SPA_ID_INVALID;  // once connected
  NodeLoop* loop = nullptr;  // its own client's, on PipeWire 1.x

 private:
  // Its loop's lock, when it has one of its own.
  std::unique_lock<std::mutex> hold() {
    return loop ? std::unique_lock<std::mutex>(loop->lock) : std::unique_lock<std::mutex>();
  }
  spa_hook listener_{};
};

class Capture;

// Stops the data thread's pushes and the drain, and returns once no cycle
// is under way; the node and its links stay. What was pushed is final.
// Call without the loop lock.
void quiesceCapture(const std::shared_ptr<Capture>& capture);

// Has a node of the capture left the graph while the connection stays
// sound? Someone removed it (pw-cli destroy, a mixer's kill). Call without
// the loop lock.
bool removedBySomeoneElse(const std::shared_ptr<Capture>& capture);

}  // namespace pwb
