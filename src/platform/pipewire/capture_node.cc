// SPDX-License-Identifier: MIT
// The life of a capture's node (see capture_node.h).
#include "platform/pipewire/capture_node.h"

#include <pipewire/data-loop.h>

#include <cerrno>
#include <string>

#include "platform/pipewire/capture_internal.h"
#include "platform/pipewire/channels.h"
#include "platform/pipewire/players_node.h"

namespace pwb {
namespace {

constexpr int64_t kConnectTimeoutNs = 5'000'000'000;

}  // namespace

bool CaptureNode::make(Connection* conn, NodeLoop* own, const CapturePlan& plan) {
  loop = own;
  // Private: a node of ours, not a device, so no application can choose it
  // as one; no autoconnect and no reconnect, and only our links reach it.
  // Its class is none a session manager takes up (WirePlumber manages
  // Stream/*, Audio/* and Video/* nodes). A filter rather than a stream: its
  // ports are ours, one an input at the graph's rate, and one that no link
  // leads into costs nothing, where a stream's converter copies every port
  // every cycle. Mixers list the recording by a node of its own
  // (indicator.cc).
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Private/Capture/Audio", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true",
      PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr);
  pw_properties_set(props, PW_KEY_NODE_NAME, plan.nodeName.c_str());
  pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, plan.name.c_str());
  pw_properties_set(props, PW_KEY_MEDIA_NAME, plan.name.c_str());
  // Nothing in the graph waits for our cycle to end (PipeWire 1.x; 0.3.65
  // knows no such node), so the server's data thread is not woken a second
  // time each cycle for it. pw-record's node is async too.
  pw_properties_set(props, "node.async", "true");
  // No node.latency: the graph keeps the cycles its players and devices
  // ask for, as it would without us (pw-record asks for none either). A
  // cycle the graph skips for us (see cycle_time.h) then costs one cycle of
  // whatever length the graph runs, up to its largest quantum.
  // Whose recording this is, for wpctl inspect and pw-dump.
  pw_properties_set(props, PW_KEY_APP_NAME, "vepaudio");
  pw_properties_set(props, PW_KEY_APP_ICON_NAME, "media-record");
  pw_properties_set(props, PW_KEY_MEDIA_ICON_NAME, "media-record");
  auto held = hold();
  filter = pw_filter_new(loop ? loop->core : conn->core, plan.nodeName.c_str(), props);
  return filter != nullptr;
}

OSStatus CaptureNode::connect(Connection* conn, uint32_t planes, uint32_t mixPlane, void** ports,
                              const pw_filter_events* events, void* data) {
  auto held = hold();
  pw_filter_add_listener(filter, &listener_, events, data);
  for (uint32_t plane = 0; plane < planes; ++plane) {
    const Input& input = plane < kMixFirst    ? foldedInput(plane)
                         : plane >= mixPlane ? kMixInputs[plane - mixPlane]
                                             : kClockInput;
    ports[plane] = pw_filter_add_port(
        filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
        pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                          (std::string("input_") + input.position).c_str(),
                          PW_KEY_AUDIO_CHANNEL, input.position, nullptr),
        nullptr, 0);
    if (ports[plane] == nullptr) return kAudioHardwareIllegalOperationError;
  }

  // Without real-time processing PipeWire 1.x runs the node's cycles on its
  // client's loop (node.loop.class "main"). On the main connection PipeWire
  // 1.4 starts its data thread for our node here, and the system may refuse
  // it.
  int result = pw_filter_connect(filter, loop ? PW_FILTER_FLAG_NONE : PW_FILTER_FLAG_RT_PROCESS,
                                 nullptr, 0);
  if (result == -EAGAIN || result == -ENOMEM) return kAudio_MemFullError;
  if (result < 0) return kAudioHardwareIllegalOperationError;
  if (held.mutex()) held.unlock();

  timespec deadline{};
  pw_thread_loop_get_time(conn->loop, &deadline, kConnectTimeoutNs);
  while (!ready()) {
    if (state == PW_FILTER_STATE_ERROR) return kAudioHardwareIllegalOperationError;
    if (conn->broken || pw_thread_loop_timed_wait_full(conn->loop, &deadline) != 0)
      return kAudioHardwareNotRunningError;
  }
  if (held.mutex()) held.lock();
  id = pw_filter_get_node_id(filter);
  return kAudioHardwareNoError;
}

bool CaptureNode::changed(Connection* conn, pw_filter_state now, bool removing) {
  state = now;
  pw_thread_loop_signal(conn->loop, false);
  // Unconnected without our asking: the server took our node away.
  return state == PW_FILTER_STATE_ERROR || (state == PW_FILTER_STATE_UNCONNECTED && !removing);
}

uint32_t CaptureNode::nodeId() {
  if (filter == nullptr) return SPA_ID_INVALID;
  auto held = hold();
  return pw_filter_get_node_id(filter);
}

void CaptureNode::remove() {
  if (filter == nullptr) return;
  auto held = hold();
  spa_hook_remove(&listener_);
  // Returns once the data thread has let go of the filter; its own loop's
  // lock is that loop's runs.
  pw_filter_destroy(filter);
  filter = nullptr;
}

void quiesceCapture(const std::shared_ptr<Capture>& capture) {
  capture->path.delivering.store(false);
  // A cycle under way is over once this returns.
  if (NodeLoop* own = capture->ownNode.loop) {
    std::lock_guard<std::mutex> run(own->lock);
  } else {
    pw_data_loop_invoke(
        pw_context_get_data_loop(capture->conn->context),
        [](spa_loop*, bool, uint32_t, const void*, size_t, void*) { return 0; }, SPA_ID_INVALID,
        nullptr, 0, true, nullptr);
  }
  capture->path.quiet.store(true);
}

bool removedBySomeoneElse(const std::shared_ptr<Capture>& capture) {
  Connection* c = capture->conn;
  pw_thread_loop_lock(c->loop);
  // The round trip hears every removal the server has made so far. Any of
  // our nodes removed is the user's act, whatever else went with it or is
  // still to go: the recording that mixers list, our node, or the players'
  // node (one the server refused has no id). The server gives a freed id
  // to the next object made, so a node by another name at our id is
  // another's, ours gone.
  auto removed = [c](uint32_t id, const std::string& name) {
    if (id == SPA_ID_INVALID) return false;
    auto it = c->globals.find(id);
    return it == c->globals.end() || it->second.type != PW_TYPE_INTERFACE_Node ||
           !is(it->second.prop(PW_KEY_NODE_NAME), name.c_str());
  };
  const std::string& name = capture->plan.nodeName;
  bool gone = roundTrip(c) &&
              (capture->recordingRemoved.load() || removed(capture->ownNode.id, name) ||
               removed(playersNodeId(capture->playersNode), name + "-players"));
  pw_thread_loop_unlock(c->loop);
  return gone;
}

}  // namespace pwb
