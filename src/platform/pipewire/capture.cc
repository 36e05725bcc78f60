// SPDX-License-Identifier: MIT
// The capture node of a capture device and its data path: the data thread
// only folds each cycle's ports to stereo as it copies them into the
// hand-off, and wakes the capture queue, whose handler calls the IO block
// (see doc/design.md).
#include "platform/pipewire/capture_internal.h"
#include "platform/pipewire/channels.h"
#include "platform/pipewire/graph.h"
#include "platform/pipewire/host.h"
#include "platform/pipewire/processes.h"

#include <pipewire/data-loop.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pwb {
namespace {

// About 2 s of audio, and never less than two of the longest cycle.
constexpr double kHandoffSeconds = 2.0;
// Cycle records for the smallest quantum PipeWire schedules by default.
constexpr uint32_t kSmallestQuantum = 32;

constexpr int64_t kConnectTimeoutNs = 5'000'000'000;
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

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Capture::onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
  auto* c = static_cast<Capture*>(data);
  c->state = state;
  // Unconnected without our asking: the server took our node away.
  if (state == PW_FILTER_STATE_ERROR || (state == PW_FILTER_STATE_UNCONNECTED && !c->stopped)) {
    c->failed.store(true);
    if (c->alarm) c->alarm->ring();
  }
  pw_thread_loop_signal(c->conn->loop, false);
  if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING) c->reconcile();
}

// Real-time: no lock, no allocation, no wait. The ring takes the cycle,
// folded to stereo in the same pass as its copy (a few multiply-adds a
// sample, on the stack), and the merge wakes the capture queue. The cycle's
// time is kept by the graph's clock (cycle_time.h). The graph skips us when
// a playback stream's link to us is counted as an input of ours in the
// server before that stream's own process has been told to wake us: for one
// cycle nothing does, and the graph moves on without us.
void Capture::onProcess(void* data, spa_io_position* position) {
  auto* c = static_cast<Capture*>(data);

  CycleTime t;
  const bool delivering = c->delivering.load(std::memory_order_relaxed);
  if (delivering && position != nullptr) {
    const spa_io_clock& clock = position->clock;
    const CycleFacts facts{clock.id, clock.nsec, clock.position, clock.duration, clock.rate.denom};
    t = timeCycle(facts, c->endsAt.load(std::memory_order_relaxed),
                  c->clock->covered.load(std::memory_order_acquire), c->rate,
                  c->ring->capacityFrames(), c->time);
    claimCycle(c->clock->covered, c->rate, c->time, t);
  }

  // Each input is a port of its own, in the order of kInputs, then the
  // spares', the clock's (not read) and the whole mix's; a port no link
  // leads into has no buffer. Every port's buffers go back each cycle, also
  // those of ports not read now, so that none holds its links' mixer up and
  // a port read again after a while gives this cycle's sound, not an old
  // one. LFE is not read, nor an input whose sound is not wanted now (see
  // Capture::folded).
  // A mixer's mute leaves no input folded (silence of the cycle's length);
  // its volume scales each input's weights, so it costs no work a sample.
  const uint32_t folded =
      c->mixerVolume.mute.load(std::memory_order_relaxed) ? 0 : c->folded.load(std::memory_order_relaxed);
  const float leftGain = c->mixerVolume.left.load(std::memory_order_relaxed);
  const float rightGain = c->mixerVolume.right.load(std::memory_order_relaxed);
  CycleHandoff::Plane planes[kFoldedCount];
  uint32_t count = 0;
  for (uint32_t plane = 0; plane < c->channels; ++plane) {
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_filter_dequeue_buffer(c->ports[plane])) {
      if (newest != nullptr) pw_filter_queue_buffer(c->ports[plane], newest);
      newest = b;
    }
    if (newest == nullptr) continue;
    // The input this plane is, kFoldedCount for the clock's.
    const uint32_t k = plane < kMixFirst        ? plane
                       : plane >= c->mixPlane ? kMixFirst + plane - c->mixPlane
                                              : kFoldedCount;
    const spa_data& d = newest->buffer->datas[0];
    if (k < kFoldedCount && (folded >> k & 1) && t.frames > 0 && d.data != nullptr &&
        uint64_t(t.frames) * sizeof(float) <= d.maxsize) {
      const Input& input = foldedInput(k);
      if (input.left != 0 || input.right != 0)
        planes[count++] = {static_cast<const float*>(d.data) + t.trimmed, 1,
                           input.left * leftGain, input.right * rightGain};
    }
    pw_filter_queue_buffer(c->ports[plane], newest);
  }
  if (delivering && (t.silence > 0 || t.frames > 0)) {
    // Silence longer than the ring keeps its length: the ring counts what
    // it cannot hold as overwritten, which stands as silence too.
    for (uint64_t left = t.silence; left > 0;) {
      const uint32_t now = uint32_t(std::min<uint64_t>(left, UINT32_MAX));
      c->ring->push(static_cast<const CycleHandoff::Plane*>(nullptr), 0, now);
      left -= now;
    }
    // A cycle at another rate than ours is brought to ours on the capture
    // queue (RateMatch).
    if (t.pushed() > 0)
      c->ring->push(planes, count, t.pushed(), t.clockRate == c->rate ? 0 : t.clockRate);
    if (t.endsAt != 0) c->endsAt.store(t.endsAt, std::memory_order_relaxed);
    // The first cycle goes at once, so that the stream starts without
    // delay; then the capture queue is woken once kWakeNs or more wait.
    c->waitingNs += int64_t(t.silence * 1'000'000'000 / c->rate);
    if (t.clockRate != 0)
      c->waitingNs += int64_t(uint64_t(t.pushed()) * 1'000'000'000 / t.clockRate);
    if (!c->cycled.exchange(true, std::memory_order_relaxed) || c->waitingNs >= kWakeNs) {
      c->waitingNs = 0;
      c->cycles.mergeData(1);
    }
  }
}

void Capture::drain() {
  while (delivering.load() && deliverNext()) {
  }
}

void Capture::drainLeft() {
  while (deliverNext()) {
  }
  // The last frames of a cycle at another rate than ours.
  matched.clear();
  rateMatch->flush(matched);
  deliverMatched();
}

void Capture::deliverMatched() {
  if (!matched.empty())
    deliverCycle(*block, sampleTime.get(), matched.data(),
                 uint32_t(matched.size() / CycleHandoff::kChannels));
}

bool Capture::deliverNext() {
  uint64_t lost = 0;
  uint32_t cycleRate = 0;
  if (!ring->pop(cycle, &lost, &cycleRate)) return false;
  // What a stalled reader let the ring overwrite stands as silence (in our
  // rate, also if it was of another).
  deliverSilence(*block, sampleTime.get(), silence, lost);
  if (cycleRate == 0 && !rateMatch->holding()) {
    deliverCycle(*block, sampleTime.get(), cycle.data(),
                 uint32_t(cycle.size() / CycleHandoff::kChannels));
    return true;
  }
  matched.clear();
  rateMatch->take(cycle.data(), uint32_t(cycle.size() / CycleHandoff::kChannels), cycleRate,
                 matched);
  deliverMatched();
  return true;
}

void deliverSilence(const AudioDeviceIOBlock& block, uint64_t* sampleTime,
                    std::vector<float>& zeros, uint64_t frames) {
  const uint64_t most = zeros.size() / CycleHandoff::kChannels;
  while (frames > 0) {
    uint32_t now = uint32_t(std::min(frames, most));
    deliverCycle(block, sampleTime, zeros.data(), now);
    frames -= now;
  }
}

void deliverCycle(const AudioDeviceIOBlock& block, uint64_t* sampleTime, float* samples,
                  uint32_t frames) {
  AudioBufferList input;
  input.mNumberBuffers = 1;
  input.mBuffers[0].mNumberChannels = CycleHandoff::kChannels;
  input.mBuffers[0].mDataByteSize = uint32_t(frames * CycleHandoff::kChannels * sizeof(float));
  input.mBuffers[0].mData = samples;
  AudioBufferList output{};
  AudioTimeStamp now{double(*sampleTime), uint64_t(monotonicNanoseconds())};
  block(&now, &input, &now, &output, &now);
  *sampleTime += frames;
}

void drainCaptures(StreamClock& clock) {
  std::vector<std::shared_ptr<Capture>> captures;
  {
    std::lock_guard<std::mutex> hold(clock.lock);
    std::erase_if(clock.feeding, [](const std::weak_ptr<Capture>& c) { return c.expired(); });
    for (const std::weak_ptr<Capture>& c : clock.feeding)
      if (auto capture = c.lock()) captures.push_back(std::move(capture));
  }
  for (const std::shared_ptr<Capture>& capture : captures) {
    if (!capture->quiet.load()) {
      capture->drain();
      continue;
    }
    capture->drainLeft();
    std::lock_guard<std::mutex> hold(clock.lock);
    std::erase_if(clock.feeding,
                  [&](const std::weak_ptr<Capture>& c) { return c.lock() == capture; });
  }
}

void keepTime(StreamClock& clock, const std::atomic<bool>& delivering,
              const AudioDeviceIOBlock& block, uint64_t* sampleTime, std::vector<float>& zeros,
              uint32_t rate) {
  if (!delivering.load()) return;
  // What the rings hold comes first: what a capture taken out of service
  // left there, before any cycle of the one that took over, and everything
  // before the silence.
  drainCaptures(clock);
  const int64_t now = monotonicNanoseconds();
  int64_t covered = clock.covered.load(std::memory_order_acquire);
  if (covered == 0 || now - covered < kSilenceLagNs) return;
  const uint64_t frames = uint64_t((now - covered) * int64_t(rate) / 1'000'000'000);
  if (frames == 0) return;
  const int64_t until = covered + int64_t(frames * 1'000'000'000 / rate);
  // A cycle pushed meanwhile has moved the clock on: it is the stream's.
  if (!clock.covered.compare_exchange_strong(covered, until, std::memory_order_acq_rel)) return;
  deliverSilence(block, sampleTime, zeros, frames);
}

OSStatus Capture::start() {
  rate = plan.rate != 0 ? plan.rate : graphRate(conn);
  // A link from the main device's monitor into a clock channel of ours puts
  // us on its clock; that channel's samples are dropped. The whole mix's
  // inputs come after it.
  mixPlane = kMixFirst + (plan.mainDevice ? 1 : 0);
  channels = mixPlane + kMixCount;
  uint32_t frames = std::max(uint32_t(rate * kHandoffSeconds), 2 * kLargestQuantum);
  ring = std::make_unique<CycleHandoff>(frames, frames / kSmallestQuantum);
  silence.assign(size_t(kLargestQuantum) * CycleHandoff::kChannels, 0.0f);
  rateMatch = std::make_unique<RateMatch>(rate);

  cycles = DispatchSourceData::makeDataAddSource(queue);
  cycles.setEventHandler([self = weak_from_this()](uint64_t) {
    if (auto capture = self.lock()) capture->drain();
  });
  // The capture queue's thread starts here, if the system lets it.
  if (!cycles.resume()) return kAudio_MemFullError;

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
  switchTimer = pw_loop_add_timer(
      pw_thread_loop_get_loop(conn->loop),
      [](void* data, uint64_t) {
        auto* c = static_cast<Capture*>(data);
        if (c->taking != c->heard) c->hear(c->taking);
      },
      this);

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
  // No node.latency: the graph keeps the cycles its players and devices
  // ask for, as it would without us (pw-record asks for none either). A
  // cycle the graph skips for us (see cycle_time.h) then costs one cycle of
  // whatever length the graph runs, up to its largest quantum.
  // Whose recording this is, for wpctl inspect and pw-dump.
  pw_properties_set(props, PW_KEY_APP_NAME, "vepaudio");
  pw_properties_set(props, PW_KEY_APP_ICON_NAME, "media-record");
  pw_properties_set(props, PW_KEY_MEDIA_ICON_NAME, "media-record");
  filter = pw_filter_new(conn->core, plan.nodeName.c_str(), props);
  if (filter == nullptr) return kAudioHardwareIllegalOperationError;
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
  pw_filter_add_listener(filter, &filterListener, &filterEvents, this);
  for (uint32_t plane = 0; plane < channels; ++plane) {
    const Input& input = plane < kMixFirst           ? foldedInput(plane)
                         : plane >= mixPlane         ? kMixInputs[plane - mixPlane]
                                                     : kClockInput;
    ports[plane] = pw_filter_add_port(
        filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
        pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                          (std::string("input_") + input.position).c_str(),
                          PW_KEY_AUDIO_CHANNEL, input.position, nullptr),
        nullptr, 0);
    if (ports[plane] == nullptr) return kAudioHardwareIllegalOperationError;
  }

  // PipeWire 1.4 starts its data thread for our node here, and the system
  // may refuse it.
  int result = pw_filter_connect(filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
  if (result == -EAGAIN || result == -ENOMEM) return kAudio_MemFullError;
  if (result < 0) return kAudioHardwareIllegalOperationError;

  timespec deadline{};
  pw_thread_loop_get_time(conn->loop, &deadline, kConnectTimeoutNs);
  while (state != PW_FILTER_STATE_PAUSED && state != PW_FILTER_STATE_STREAMING) {
    if (state == PW_FILTER_STATE_ERROR) return kAudioHardwareIllegalOperationError;
    if (conn->broken || pw_thread_loop_timed_wait_full(conn->loop, &deadline) != 0)
      return kAudioHardwareNotRunningError;
  }
  nodeId = pw_filter_get_node_id(filter);
  // Our ports and the graph as the server has it now, then the links. The
  // filter is up either way: what a failed round trip missed comes with the
  // added hooks, and a broken connection is the keeper's to notice.
  (void)roundTrip(conn);
  reconcile();
  // A capture whose links cannot be made is no capture: the start waits
  // for our ports and the players' node's, and for every link to what
  // plays to carry sound (none is owed while nothing plays), and fails when
  // the server refuses one or they stay silent.
  pw_thread_loop_get_time(conn->loop, &deadline, kLinksTimeoutNs);
  for (;;) {
    const LinksState links = linksState();
    if (links.refused > 0) return kAudioHardwareIllegalOperationError;
    if (view.inputsFound && links.waiting == 0) break;
    if (state == PW_FILTER_STATE_ERROR || failed.load()) return kAudioHardwareIllegalOperationError;
    if (conn->broken || pw_thread_loop_timed_wait_full(conn->loop, &deadline) != 0)
      return kAudioHardwareNotRunningError;
  }
  delivering.store(true);
  indicator = showRecording(conn->core, plan.nodeName + "-recording", plan.name,
                            hostName(conn->globals), rate, &mixerVolume, [this] {
    recordingRemoved.store(true);
    if (alarm) alarm->ring();
  });
  return kAudioHardwareNoError;
}

void Capture::stop() {
  delivering.store(false);
  if (stopped) return;
  stopped = true;
  conn->captures.erase(std::remove(conn->captures.begin(), conn->captures.end(), this),
                       conn->captures.end());
  unlink();
  dropPlayersNode(playersNode);
  playersNode = nullptr;
  hideRecording(indicator);
  indicator = nullptr;
  for (spa_source** source : {&batch, &switchTimer, &linkTimer}) {
    if (*source == nullptr) continue;
    pw_loop_destroy_source(pw_thread_loop_get_loop(conn->loop), *source);
    *source = nullptr;
  }
  if (filter != nullptr) {
    spa_hook_remove(&filterListener);
    // Returns once the data thread has let go of the filter.
    pw_filter_destroy(filter);
    filter = nullptr;
  }
  quiet.store(true);
  cycles.cancel();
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
  capture->endsAt.store(monotonicNanoseconds());
  // The first cycle of the stream starts it; a later capture's continues it.
  capture->time.joining = clock->covered.load() != 0;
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
    clock->feeding.push_back(capture);
  }
  *out = std::move(capture);
  return status;
}

bool removedBySomeoneElse(const std::shared_ptr<Capture>& capture) {
  Connection* c = capture->conn;
  pw_thread_loop_lock(c->loop);
  // The round trip hears every removal the server has made so far. Any of
  // our nodes removed is the user's act, whatever else went with it or is
  // still to go: the recording that mixers list, our node, or the players'
  // node (one the server refused has no id).
  auto removed = [c](uint32_t id) { return id != SPA_ID_INVALID && c->globals.count(id) == 0; };
  bool gone = roundTrip(c) && (capture->recordingRemoved.load() || removed(capture->nodeId) ||
                               removed(playersNodeId(capture->playersNode)));
  pw_thread_loop_unlock(c->loop);
  return gone;
}

void quiesceCapture(const std::shared_ptr<Capture>& capture) {
  capture->delivering.store(false);
  // A cycle under way on the data thread is over once this returns.
  pw_data_loop_invoke(
      pw_context_get_data_loop(capture->conn->context),
      [](spa_loop*, bool, uint32_t, const void*, size_t, void*) { return 0; }, SPA_ID_INVALID,
      nullptr, 0, true, nullptr);
  capture->quiet.store(true);
}

void stopCapture(const std::shared_ptr<Capture>& capture) {
  if (capture == nullptr) return;
  // Stops the drain at once, before the loop lock is ours.
  capture->delivering.store(false);
  pw_thread_loop_lock(capture->conn->loop);
  capture->stop();
  pw_thread_loop_unlock(capture->conn->loop);
}

}  // namespace pwb
