// The capture stream of a capture device and its data path: the data thread
// only copies each cycle into the hand-off and wakes the capture queue, whose
// handler calls the IO block (see the README's capture path).
#include "platform/pipewire/capture_internal.h"
#include "platform/pipewire/graph.h"
#include "platform/pipewire/processes.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace pwb {
namespace {

// About 2 s of audio, and never less than two of the longest cycle.
constexpr double kHandoffSeconds = 2.0;
// Cycle records for the smallest quantum PipeWire schedules by default.
constexpr uint32_t kSmallestQuantum = 32;

constexpr int64_t kConnectTimeoutNs = 5'000'000'000;

const pw_stream_events streamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = Capture::onStateChanged;
  e.io_changed = Capture::onIoChanged;
  e.process = Capture::onProcess;
  return e;
}();

}  // namespace

int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Capture::onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* c = static_cast<Capture*>(data);
  c->state = state;
  pw_thread_loop_signal(c->conn->loop, false);
  if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) c->reconcile();
}

void Capture::onIoChanged(void* data, uint32_t id, void* area, uint32_t size) {
  if (id != SPA_IO_Position) return;
  auto* c = static_cast<Capture*>(data);
  c->position.store(
      area && size >= sizeof(spa_io_position) ? static_cast<spa_io_position*>(area) : nullptr,
      std::memory_order_release);
}

// Real-time: no lock, no allocation, no wait. The ring copies the cycle and
// the merge wakes the capture queue.
void Capture::onProcess(void* data) {
  auto* c = static_cast<Capture*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(c->stream);
  if (buffer == nullptr) return;

  const float* samples = nullptr;
  uint32_t frames = 0;
  spa_buffer* b = buffer->buffer;
  if (b->n_datas > 0 && b->datas[0].data != nullptr && b->datas[0].chunk != nullptr) {
    const spa_data& d = b->datas[0];
    uint32_t offset = std::min(d.chunk->offset, d.maxsize);
    uint32_t size = std::min(d.chunk->size, d.maxsize - offset);
    frames = size / uint32_t(c->channels * sizeof(float));
    if (!(d.chunk->flags & SPA_CHUNK_FLAG_EMPTY))
      samples = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset);
  }
  if (frames == 0) {
    // No data this cycle: silence of the cycle's length, in our rate.
    samples = nullptr;
    if (const spa_io_position* p = c->position.load(std::memory_order_acquire)) {
      uint64_t duration = p->clock.duration;
      uint32_t clockRate = p->clock.rate.denom;
      if (clockRate != 0 && clockRate != c->rate) duration = duration * c->rate / clockRate;
      frames = uint32_t(std::min<uint64_t>(duration, kLargestQuantum));
    }
  }
  if (frames > 0 && c->delivering.load(std::memory_order_relaxed)) {
    c->ring->push(samples, frames, c->channels);
    c->pushed.fetch_add(1, std::memory_order_relaxed);
    c->cycles.mergeData(1);
  }
  pw_stream_queue_buffer(c->stream, buffer);
}

void Capture::drain() {
  while (delivering.load() && ring->pop(cycle)) {
    deliverCycle(*block, sampleTime.get(), cycle.data(),
                 uint32_t(cycle.size() / CycleHandoff::kChannels));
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
OSStatus Capture::start() {
  rate = plan.rate != 0 ? plan.rate : graphRate(conn);
  // A link from the main device's monitor into a clock channel of ours puts
  // us on its clock; that channel's samples are dropped.
  channels = plan.mainDevice ? kWithClock : kStereo;
  uint32_t frames = std::max(uint32_t(rate * kHandoffSeconds), 2 * kLargestQuantum);
  ring = std::make_unique<CycleHandoff>(frames, frames / kSmallestQuantum);

  cycles = DispatchSourceData::makeDataAddSource(queue);
  cycles.setEventHandler([self = weak_from_this()](uint64_t) {
    if (auto capture = self.lock()) capture->drain();
  });
  // The capture queue's thread starts here, if the system lets it.
  if (!cycles.resume()) return kAudio_MemFullError;

  // Which listed processes leave out their descendants too, decided once.
  for (const TapSelection& tap : plan.taps) {
    std::vector<int32_t>& roots = treeRoots.emplace_back();
    for (int32_t pid : tap.pids)
      if (leavesOutItsTree(pid)) roots.push_back(pid);
  }
  batch = pw_loop_add_event(
      pw_thread_loop_get_loop(conn->loop),
      [](void* data, uint64_t) { static_cast<Capture*>(data)->reconcile(); }, this);

  // Private: a stream node, not a device, so no application can choose it
  // as one; no autoconnect and no reconnect, and only our links reach it.
  // Its class is none a session manager takes up (WirePlumber manages
  // Stream/*, Audio/* and Video/* nodes), and its ports are configured here,
  // as one would: a session manager that starts again while we run would
  // try to configure the running node, fail, and wait for it for ever,
  // linking no new player meanwhile.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Private/Capture/Audio", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true",
      PW_KEY_NODE_ALWAYS_PROCESS, "true", "adapter.auto-port-config",
      "{ mode = dsp monitor = false position = preserve }", nullptr);
  pw_properties_set(props, PW_KEY_NODE_NAME, plan.nodeName.c_str());
  pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, plan.name.c_str());
  pw_properties_set(props, PW_KEY_MEDIA_NAME, plan.name.c_str());
  stream = pw_stream_new(conn->core, plan.nodeName.c_str(), props);
  if (stream == nullptr) return kAudioHardwareIllegalOperationError;
  pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

  uint8_t podBuffer[1024];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate;
  info.channels = channels;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  info.position[2] = SPA_AUDIO_CHANNEL_AUX0;
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

  delivering.store(true);
  int result = pw_stream_connect(
      stream, PW_DIRECTION_INPUT, PW_ID_ANY,
      pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
  if (result < 0) return kAudioHardwareIllegalOperationError;

  timespec deadline{};
  pw_thread_loop_get_time(conn->loop, &deadline, kConnectTimeoutNs);
  while (state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING) {
    if (state == PW_STREAM_STATE_ERROR) return kAudioHardwareIllegalOperationError;
    if (conn->broken || pw_thread_loop_timed_wait_full(conn->loop, &deadline) != 0)
      return kAudioHardwareNotRunningError;
  }
  // Our ports and the graph as the server has it now, then the links. The
  // stream is up either way: what a failed round trip missed comes with the
  // added hooks, and a broken connection is the keeper's to notice.
  (void)roundTrip(conn);
  reconcile();
  return kAudioHardwareNoError;
}

void Capture::stop() {
  delivering.store(false);
  if (stopped) return;
  stopped = true;
  conn->captures.erase(std::remove(conn->captures.begin(), conn->captures.end(), this),
                       conn->captures.end());
  unlink();
  if (batch != nullptr) {
    pw_loop_destroy_source(pw_thread_loop_get_loop(conn->loop), batch);
    batch = nullptr;
  }
  if (stream != nullptr) {
    spa_hook_remove(&streamListener);
    // Returns once the data thread has let go of the stream.
    pw_stream_destroy(stream);
    stream = nullptr;
  }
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
                      std::shared_ptr<Capture>* out) {
  OSStatus status = kAudioHardwareNoError;
  Connection* c = connection(&status);
  if (c == nullptr) return status;
  auto capture = std::make_shared<Capture>(c, plan, std::move(sampleTime), std::move(queue),
                                           std::move(block));
  pw_thread_loop_lock(c->loop);
  status = kAudioHardwareNotRunningError;
  if (!c->broken && (status = prepareStreams(c)) == kAudioHardwareNoError) {
    hookCaptures(c);
    c->captures.push_back(capture.get());
    status = capture->start();
    if (status != kAudioHardwareNoError) capture->stop();
  }
  pw_thread_loop_unlock(c->loop);
  if (status == kAudioHardwareNoError) *out = std::move(capture);
  return status;
}

void relinkCapture(const std::shared_ptr<Capture>& capture) {
  pw_thread_loop_lock(capture->conn->loop);
  if (!capture->stopped) {
    capture->unlink();
    capture->view.everything = true;
    capture->reconcile();
  }
  pw_thread_loop_unlock(capture->conn->loop);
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
