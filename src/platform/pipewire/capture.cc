// SPDX-License-Identifier: MIT
// The capture of a capture device as one object: its start, which brings
// its data path, its node and its links up in turn, and its stop, which
// takes them down.
#include "platform/pipewire/capture_internal.h"
#include "platform/pipewire/channels.h"
#include "platform/pipewire/graph.h"
#include "platform/pipewire/host.h"
#include "platform/pipewire/processes.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace pwb {
namespace {

// For the links of the start to carry sound: within the set-up's deadline.
constexpr int64_t kLinksTimeoutNs = 3'000'000'000;

const pw_filter_events filterEvents = [] {
  pw_filter_events e{};
  e.version = PW_VERSION_FILTER_EVENTS;
  e.state_changed = Capture::onStateChanged;
  e.process = Capture::onProcess;
  return e;
}();

}  // namespace

void Capture::onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
  auto* c = static_cast<Capture*>(data);
  if (c->nodeLoop == nullptr) return c->nodeStateChanged(state);
  // Thread-safe, and takes no lock: the main loop's is taken before the
  // node loop's, and the node loop's is held here.
  c->nodeState.store(state);
  pw_loop_signal_event(pw_thread_loop_get_loop(c->conn->loop), c->stateEvent);
}

void Capture::nodeStateChanged(pw_filter_state state) {
  if (ownNode.changed(conn, state, stopped)) {
    failed.store(true);
    if (alarm) alarm->ring();
  }
  if (ownNode.ready()) reconcile();
}

void Capture::onProcess(void* data, spa_io_position* position) {
  static_cast<Capture*>(data)->path.process(position);
}

OSStatus Capture::start() {
  const uint32_t rate = plan.rate != 0 ? plan.rate : graphRate(conn);
  // A link from the main device's monitor into a clock channel of ours puts
  // us on its clock; that channel's samples are dropped. The whole mix's
  // inputs come after it.
  const uint32_t mixPlane = kMixFirst + (plan.mainDevice ? 1 : 0);
  // The data path lives as long as its capture, also while a drain runs.
  const bool ownLoop = NodeLoop::available();
  if (!path.prepare(rate, mixPlane + kMixCount, mixPlane, queue,
                    std::shared_ptr<DataPath>(shared_from_this(), &path), ownLoop))
    return kAudio_MemFullError;

  // Which listed processes leave out their descendants too, decided once.
  // Ours starts no process, so no stream's ancestors are read for it.
  for (const TapSelection& tap : plan.taps) {
    std::vector<int32_t>& roots = treeRoots.emplace_back();
    for (int32_t pid : tap.pids)
      if (pid != getpid() && leavesOutItsTree(pid)) roots.push_back(pid);
  }
  batch = pw_loop_add_event(
      pw_thread_loop_get_loop(conn->loop),
      [](void* data, uint64_t) { static_cast<Capture*>(data)->reconcile(); }, this);
  linkTimer = pw_loop_add_timer(
      pw_thread_loop_get_loop(conn->loop),
      [](void* data, uint64_t) { static_cast<Capture*>(data)->checkLinks(); }, this);
  startingTimer = pw_loop_add_timer(
      pw_thread_loop_get_loop(conn->loop),
      [](void* data, uint64_t) { static_cast<Capture*>(data)->soon(); }, this);
  stateEvent = pw_loop_add_event(
      pw_thread_loop_get_loop(conn->loop),
      [](void* data, uint64_t) {
        auto* c = static_cast<Capture*>(data);
        c->nodeStateChanged(c->nodeState.load());
      },
      this);
  switchTimer = pw_loop_add_timer(
      pw_thread_loop_get_loop(conn->loop),
      [](void* data, uint64_t) {
        auto* c = static_cast<Capture*>(data);
        if (c->taking != c->heard) c->hear(c->taking);
      },
      this);

  if (ownLoop) {
    nodeLoop = std::make_unique<NodeLoop>();
    if (OSStatus status = nodeLoop->open(queue,
                                         [this] {
                                           failed.store(true);
                                           if (alarm) alarm->ring();
                                         });
        status != kAudioHardwareNoError)
      return status;
  }
  if (!ownNode.make(conn, nodeLoop.get(), plan)) return kAudioHardwareIllegalOperationError;
  // Made before our node connects, so that the round trip below finds it.
  std::vector<spa_audio_channel> positions;
  for (uint32_t k = 0; k < kMixFirst; ++k) positions.push_back(foldedInput(k).channel);
  playersNode = makePlayersNode(conn->core, plan.nodeName + "-players", positions, rate,
                                [this] {
                                  if (stopped) return;
                                  failed.store(true);
                                  if (alarm) alarm->ring();
                                });
  if (playersNode == nullptr) return kAudioHardwareIllegalOperationError;
  if (OSStatus status = ownNode.connect(conn, path.planes, path.mixPlane, path.ports, &filterEvents, this);
      status != kAudioHardwareNoError)
    return status;
  // Our ports and the graph as the server has it now, then the links. The
  // filter is up either way: what a failed round trip missed comes with the
  // added hooks, and a broken connection is the keeper's to notice.
  (void)roundTrip(conn);
  reconcile();
  // A capture whose links cannot be made is no capture: the start waits
  // for our ports and the players' node's, and for every link to what
  // plays to carry sound (none is owed while nothing plays), and fails when
  // the server refuses one or they stay silent.
  timespec deadline{};
  pw_thread_loop_get_time(conn->loop, &deadline, kLinksTimeoutNs);
  for (;;) {
    const LinksState links = linksState();
    if (links.refused > 0) return kAudioHardwareIllegalOperationError;
    if (view.inputsFound && links.waiting == 0) break;
    if (ownNode.state == PW_FILTER_STATE_ERROR || failed.load())
      return kAudioHardwareIllegalOperationError;
    if (conn->broken || pw_thread_loop_timed_wait_full(conn->loop, &deadline) != 0)
      return kAudioHardwareNotRunningError;
  }
  path.delivering.store(true);
  indicator = showRecording(conn->core, plan.nodeName + "-recording", plan.name,
                            hostName(conn->globals), rate, &path.mixerVolume, [this] {
    recordingRemoved.store(true);
    if (alarm) alarm->ring();
  });
  return kAudioHardwareNoError;
}

void Capture::stop() {
  path.delivering.store(false);
  if (stopped) return;
  stopped = true;
  conn->captures.erase(std::remove(conn->captures.begin(), conn->captures.end(), this),
                       conn->captures.end());
  unlink();
  dropPlayersNode(playersNode);
  playersNode = nullptr;
  hideRecording(indicator);
  indicator = nullptr;
  for (spa_source** source : {&batch, &switchTimer, &linkTimer, &startingTimer}) {
    if (*source == nullptr) continue;
    pw_loop_destroy_source(pw_thread_loop_get_loop(conn->loop), *source);
    *source = nullptr;
  }
  ownNode.remove();
  // Its client goes with what else it has on the server. Its runs tell the
  // main loop of its state until then.
  if (nodeLoop) nodeLoop->close();
  if (stateEvent != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(conn->loop), stateEvent);
  stateEvent = nullptr;
  path.quiet.store(true);
  path.cancel();
}

void Capture::unlink() {
  // Each proxy's destroy event takes it out of links.
  auto doomed = links;
  for (const auto& [ports, proxy] : doomed) pw_proxy_destroy(proxy);
  links.clear();
}

OSStatus startCapture(const CapturePlan& plan, std::shared_ptr<uint64_t> sampleTime,
                      DispatchQueue queue, std::shared_ptr<const AudioDeviceIOBlock> block,
                      std::shared_ptr<Capture>* out, std::shared_ptr<Alarm> alarm,
                      std::shared_ptr<StreamClock> clock) {
  OSStatus status = kAudioHardwareNoError;
  std::shared_ptr<Connection> held = connection(&status);
  if (held == nullptr) return status;
  Connection* const c = held.get();
  if (clock == nullptr) clock = std::make_shared<StreamClock>();
  auto capture = std::make_shared<Capture>(std::move(held), plan, std::move(sampleTime), std::move(queue),
                                           std::move(block), std::move(alarm), clock);
  capture->path.endsAt.store(monotonicNanoseconds());
  // The first cycle of the stream starts it; a later capture's continues it.
  capture->path.time.joining = clock->covered.load() != 0;
  pw_thread_loop_lock(c->loop);
  status = kAudioHardwareNotRunningError;
  if (!c->broken && (status = prepareCaptureNodes(c)) == kAudioHardwareNoError) {
    hookCaptures(c);
    c->captures.push_back(capture.get());
    status = capture->start();
    if (status != kAudioHardwareNoError) capture->stop();
  }
  pw_thread_loop_unlock(c->loop);
  if (status != kAudioHardwareNoError) return status;
  // Its ring is drained before any silence from now on (keepTime). A silence
  // given before this cannot come between its cycles: it pushed them just
  // now, which moved the clock on.
  {
    std::lock_guard<std::mutex> hold(clock->lock);
    clock->feeding.push_back(std::shared_ptr<DataPath>(capture, &capture->path));
  }
  *out = std::move(capture);
  return status;
}

void stopCapture(const std::shared_ptr<Capture>& capture) {
  if (capture == nullptr) return;
  // Stops the drain at once, before the loop lock is ours.
  capture->path.delivering.store(false);
  pw_thread_loop_lock(capture->conn->loop);
  capture->stop();
  pw_thread_loop_unlock(capture->conn->loop);
}

}  // namespace pwb
