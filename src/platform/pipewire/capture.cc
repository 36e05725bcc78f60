// The capture of a capture device on PipeWire: a capture stream of our own
// (like pw-record's, but never linked by the session manager) that receives
// links, made by us, from the output ports of every playback stream the taps
// take. Nothing is moved: each stream keeps playing where it played, and
// PipeWire sums the links that meet at one of our input ports.
//
// Threads: PipeWire's data thread runs onProcess, which only copies the cycle
// into a preallocated ring and signals an event; the loop thread runs the
// event and posts one drain at a time to the capture queue; the capture queue
// copies cycles out of the ring and calls the IO block.
#include "platform/pipewire/capture.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "platform/pipewire/handoff.h"

namespace pwb {
namespace {

// The hand-off holds about 2 s of audio at the stream's rate, and never less
// than two of the largest quantum PipeWire gives (8192 frames): at 48 kHz that
// is 96000 frames, 768 KB of samples plus 72 KB of cycle records, allocated
// once at start. A stalled reader costs no more: the oldest audio is dropped.
constexpr double kHandoffSeconds = 2.0;
constexpr uint32_t kLargestQuantum = 8192;
// Cycle records for the smallest quantum PipeWire schedules by default.
constexpr uint32_t kSmallestQuantum = 32;

constexpr int64_t kConnectTimeoutNs = 5'000'000'000;

// Our stream's channels: the stereo mix, plus, when the capture follows a
// main device, a clock channel whose samples are dropped (see reconcile).
constexpr uint32_t kStereo = 2;
constexpr uint32_t kWithClock = 3;

enum Side : unsigned { kLeft = 1, kRight = 2, kBoth = kLeft | kRight };

// Left channels go to our left input, right ones to our right input; mono,
// centre, LFE and anything unknown go to both, so that nothing played is lost.
unsigned sideOf(const std::string* channel) {
  static constexpr const char* kLeftChannels[] = {"FL",  "SL",   "RL",  "FLC", "RLC", "FLW", "FLH",
                                                  "TFL", "TFLC", "TSL", "TRL", "BLC", "LLFE"};
  static constexpr const char* kRightChannels[] = {"FR",  "SR",   "RR",  "FRC", "RRC", "FRW", "FRH",
                                                   "TFR", "TFRC", "TSR", "TRR", "BRC", "RLFE"};
  if (channel == nullptr) return kBoth;
  for (const char* name : kLeftChannels)
    if (*channel == name) return kLeft;
  for (const char* name : kRightChannels)
    if (*channel == name) return kRight;
  return kBoth;
}

bool is(const std::string* text, const char* expected) { return text && *text == expected; }

std::optional<uint32_t> parseId(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  uint32_t id = 0;
  const char* end = text->data() + text->size();
  auto [at, error] = std::from_chars(text->data(), end, id);
  if (error != std::errc() || at != end) return std::nullopt;
  return id;
}

uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

}  // namespace

class Capture : public std::enable_shared_from_this<Capture> {
 public:
  Capture(Connection* c, CapturePlan s, DispatchQueue q,
          std::shared_ptr<const AudioDeviceIOBlock> b)
      : conn(c), plan(std::move(s)), queue(std::move(q)), block(std::move(b)) {}

  bool start(OSStatus* status);  // loop locked
  void stop();                   // loop locked
  void reconcile();              // loop locked
  void drain();                  // capture queue

  // Loop thread (loop locked).
  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void onIoChanged(void* data, uint32_t id, void* area, uint32_t size);
  static void onWake(void* data, uint64_t count);
  // Data thread.
  static void onProcess(void* data);

  Connection* const conn;
  const CapturePlan plan;
  DispatchQueue queue;  // async() is not const, the handle never changes
  const std::shared_ptr<const AudioDeviceIOBlock> block;

  // Set before the stream connects, then read-only until stop.
  uint32_t rate = 0;
  uint32_t channels = kStereo;
  pw_loop* loop = nullptr;
  std::unique_ptr<CycleHandoff> ring;
  pw_stream* stream = nullptr;
  spa_source* wake = nullptr;

  // Loop locked.
  spa_hook streamListener{};
  pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
  bool stopped = false;
  std::map<std::pair<uint32_t, uint32_t>, pw_proxy*> links;  // (output, input) port

  std::atomic<bool> delivering{false};
  std::atomic<bool> drainPending{false};
  std::atomic<spa_io_position*> position{nullptr};

  // Capture queue only.
  std::vector<float> cycle;
  uint64_t sampleTime = 0;

 private:
  bool takes(const Global& node, uint32_t self) const;
  void link(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort);
};

namespace {

// The captures of one connection, kept so that its registry hooks reach them.
// The list is touched with that connection's loop locked.
struct TapSide {
  std::vector<Capture*> captures;
};

// Loop locked. Installs the connection's hooks on first use.
TapSide* tapSide(Connection* c) {
  static std::mutex* gate = new std::mutex;  // leaked on purpose, as the map
  static auto* sides = new std::map<Connection*, TapSide*>;
  TapSide* side;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> hold(*gate);
    TapSide*& slot = (*sides)[c];
    if (slot == nullptr) {
      slot = new TapSide;
      fresh = true;
    }
    side = slot;
  }
  if (fresh) {
    c->onAdded.push_back([side](const Global& g) {
      if (g.type != PW_TYPE_INTERFACE_Port && g.type != PW_TYPE_INTERFACE_Node &&
          g.type != PW_TYPE_INTERFACE_Client)
        return;
      for (Capture* capture : side->captures) capture->reconcile();
    });
  }
  return side;
}

// The user data of a link proxy we made.
struct LinkEntry {
  Capture* owner;
  std::pair<uint32_t, uint32_t> ports;
  pw_proxy* proxy;
  spa_hook listener;
};

void onLinkRemoved(void* data) {
  // The server dropped the link (a port went away, or someone unlinked it).
  pw_proxy_destroy(static_cast<LinkEntry*>(data)->proxy);
}

void onLinkDestroy(void* data) {
  auto* entry = static_cast<LinkEntry*>(data);
  spa_hook_remove(&entry->listener);
  entry->owner->links.erase(entry->ports);
}

const pw_proxy_events linkEvents = [] {
  pw_proxy_events e{};
  e.version = PW_VERSION_PROXY_EVENTS;
  e.removed = onLinkRemoved;
  e.destroy = onLinkDestroy;
  return e;
}();

const pw_stream_events streamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = Capture::onStateChanged;
  e.io_changed = Capture::onIoChanged;
  e.process = Capture::onProcess;
  return e;
}();

}  // namespace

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

void Capture::onWake(void* data, uint64_t) {
  auto* c = static_cast<Capture*>(data);
  if (c->drainPending.exchange(true)) return;
  // Only one drain waits on the queue at a time, so a stalled queue holds
  // one item, not one per cycle.
  c->queue.async([capture = c->shared_from_this()] { capture->drain(); });
}

// Real-time: no lock, no allocation, no wait. The ring copies the cycle and
// the event write wakes the loop thread.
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
    pw_loop_signal_event(c->loop, c->wake);
  }
  pw_stream_queue_buffer(c->stream, buffer);
}

void Capture::drain() {
  drainPending.store(false);
  while (delivering.load() && ring->pop(cycle)) {
    uint32_t frames = uint32_t(cycle.size() / CycleHandoff::kChannels);
    AudioBufferList input;
    input.mNumberBuffers = 1;
    input.mBuffers[0].mNumberChannels = CycleHandoff::kChannels;
    input.mBuffers[0].mDataByteSize = uint32_t(cycle.size() * sizeof(float));
    input.mBuffers[0].mData = cycle.data();
    AudioBufferList output{};
    AudioTimeStamp now{double(sampleTime), monotonicNanoseconds()};
    (*block)(&now, &input, &now, &output, &now);
    sampleTime += frames;
  }
}

bool Capture::takes(const Global& node, uint32_t self) const {
  if (node.type != PW_TYPE_INTERFACE_Node || node.id == self) return false;
  if (!is(node.prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio")) return false;
  // Until its first info a node's props, and so its process, are not known.
  if (!node.state) return false;
  std::optional<int32_t> pid = nodePid(conn, node);
  for (const TapSelection& tap : plan.taps) {
    bool listed = pid && std::find(tap.pids.begin(), tap.pids.end(), *pid) != tap.pids.end();
    if (listed != tap.exclusive) return true;
  }
  return false;
}

void Capture::link(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort) {
  std::pair<uint32_t, uint32_t> ports{outPort, inPort};
  if (links.count(ports)) return;
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
  // Owned by our client: the server removes the link when we go.
  pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
  auto* proxy = static_cast<pw_proxy*>(
      pw_core_create_object(conn->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                            &props->dict, sizeof(LinkEntry)));
  pw_properties_free(props);
  if (proxy == nullptr) return;
  auto* entry = new (pw_proxy_get_user_data(proxy)) LinkEntry{this, ports, proxy, {}};
  pw_proxy_add_listener(proxy, &entry->listener, &linkEvents, entry);
  links[ports] = proxy;
}

// Links every output port of every playback stream we take to our input of
// its side, and the main device's monitor to our clock input. Called for
// every new node, port or client, so streams that start later are taken too.
void Capture::reconcile() {
  if (stopped || stream == nullptr) return;
  uint32_t self = pw_stream_get_node_id(stream);
  if (self == SPA_ID_INVALID) return;

  std::optional<uint32_t> inLeft, inRight, inClock;
  for (const auto& [id, g] : conn->globals) {
    if (g.type != PW_TYPE_INTERFACE_Port || parseId(g.prop(PW_KEY_NODE_ID)) != self) continue;
    if (!is(g.prop(PW_KEY_PORT_DIRECTION), "in")) continue;
    const std::string* channel = g.prop(PW_KEY_AUDIO_CHANNEL);
    if (is(channel, "FL")) inLeft = id;
    if (is(channel, "FR")) inRight = id;
    if (is(channel, "AUX0")) inClock = id;
  }
  if (!inLeft || !inRight) return;  // our ports are not there yet

  std::optional<uint32_t> mainSink;
  for (const auto& [id, g] : conn->globals) {
    if (g.type == PW_TYPE_INTERFACE_Node && plan.mainDevice &&
        is(g.prop(PW_KEY_MEDIA_CLASS), "Audio/Sink") &&
        is(g.prop(PW_KEY_NODE_NAME), plan.mainDevice->c_str()))
      mainSink = id;
  }
  bool clockLinked = false;
  for (const auto& [ports, proxy] : links) clockLinked |= inClock && ports.second == *inClock;

  for (const auto& [id, g] : conn->globals) {
    if (g.type != PW_TYPE_INTERFACE_Port || !is(g.prop(PW_KEY_PORT_DIRECTION), "out")) continue;
    std::optional<uint32_t> nodeId = parseId(g.prop(PW_KEY_NODE_ID));
    if (!nodeId) continue;
    bool monitor = is(g.prop(PW_KEY_PORT_MONITOR), "true");
    if (inClock && !clockLinked && monitor && nodeId == mainSink) {
      link(*nodeId, id, self, *inClock);
      clockLinked = true;
      continue;
    }
    if (monitor) continue;
    auto node = conn->globals.find(*nodeId);
    if (node == conn->globals.end() || !takes(node->second, self)) continue;
    unsigned side = sideOf(g.prop(PW_KEY_AUDIO_CHANNEL));
    if (side & kLeft) link(*nodeId, id, self, *inLeft);
    if (side & kRight) link(*nodeId, id, self, *inRight);
  }
}

bool Capture::start(OSStatus* status) {
  *status = kAudioHardwareNoError;
  rate = graphRate(conn);
  loop = pw_thread_loop_get_loop(conn->loop);
  // How the capture follows the main device's clock: PipeWire 0.3.65 gives a
  // node the driver of whatever it is linked to (or shares a node.group
  // with), and otherwise, with node.always-process, the graph's running or
  // first driver. A sink's driver is the sink itself, so a non-passive link
  // from its monitor port into a clock channel of ours puts us on its clock,
  // also while nothing plays; that channel's samples are dropped.
  channels = plan.mainDevice ? kWithClock : kStereo;
  uint32_t frames = std::max(uint32_t(rate * kHandoffSeconds), 2 * kLargestQuantum);
  ring = std::make_unique<CycleHandoff>(frames, frames / kSmallestQuantum);

  wake = pw_loop_add_event(loop, onWake, this);
  if (wake == nullptr) {
    *status = kAudioHardwareIllegalOperationError;
    return false;
  }

  // Private: a stream node, not a device, so no application can choose it
  // as one; no autoconnect and no reconnect, so the session manager neither
  // links it nor moves it; and only our links reach it.
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Stream/Input/Audio", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true",
      PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr);
  pw_properties_set(props, PW_KEY_NODE_NAME, plan.nodeName.c_str());
  pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, plan.name.c_str());
  pw_properties_set(props, PW_KEY_MEDIA_NAME, plan.name.c_str());
  stream = pw_stream_new(conn->core, plan.nodeName.c_str(), props);
  if (stream == nullptr) {
    *status = kAudioHardwareIllegalOperationError;
    return false;
  }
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
  if (result < 0) {
    *status = kAudioHardwareIllegalOperationError;
    return false;
  }

  timespec deadline{};
  pw_thread_loop_get_time(conn->loop, &deadline, kConnectTimeoutNs);
  while (state != PW_STREAM_STATE_PAUSED && state != PW_STREAM_STATE_STREAMING) {
    if (state == PW_STREAM_STATE_ERROR) {
      *status = kAudioHardwareIllegalOperationError;
      return false;
    }
    if (conn->broken || pw_thread_loop_timed_wait_full(conn->loop, &deadline) != 0) {
      *status = kAudioHardwareNotRunningError;
      return false;
    }
  }
  // Our ports and the graph as the server has it now, then the links.
  roundTrip(conn);
  reconcile();
  return true;
}

void Capture::stop() {
  delivering.store(false);
  if (stopped) return;
  stopped = true;
  TapSide* side = tapSide(conn);
  side->captures.erase(std::remove(side->captures.begin(), side->captures.end(), this),
                       side->captures.end());
  // Each proxy's destroy event takes it out of links.
  auto doomed = links;
  for (const auto& [ports, proxy] : doomed) pw_proxy_destroy(proxy);
  links.clear();
  if (stream != nullptr) {
    spa_hook_remove(&streamListener);
    // Returns once the data thread has let go of the stream.
    pw_stream_destroy(stream);
    stream = nullptr;
  }
  if (wake != nullptr) {
    pw_loop_destroy_source(loop, wake);
    wake = nullptr;
  }
}

std::shared_ptr<Capture> startCapture(const CapturePlan& plan, DispatchQueue queue,
                                      std::shared_ptr<const AudioDeviceIOBlock> block,
                                      OSStatus* status) {
  Connection* c = connection();
  if (c == nullptr) {
    *status = kAudioHardwareNotRunningError;
    return nullptr;
  }
  auto capture = std::make_shared<Capture>(c, plan, std::move(queue), std::move(block));
  pw_thread_loop_lock(c->loop);
  bool started = false;
  if (c->broken) {
    *status = kAudioHardwareNotRunningError;
  } else {
    tapSide(c)->captures.push_back(capture.get());
    started = capture->start(status);
    if (!started) capture->stop();
  }
  pw_thread_loop_unlock(c->loop);
  return started ? capture : nullptr;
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
