// SPDX-License-Identifier: MIT
// Load for bench/graph-cost, as one PipeWire client: playback streams that
// each play a sine (or silence) into the default sink and say when their
// first buffer was asked for, null sinks that only add to the graph, or a
// watcher that counts the registry's events.
//
//   vep_bench_players [--streams N] [--freq HZ] [--step HZ] [--amp A]
//                     [--name PREFIX] [--sinks N] [--target NODE]
//   vep_bench_players --watch [--follow [--link [--into-server]]]
//
// A stream prints "first INDEX NS" (CLOCK_MONOTONIC) at its first buffer.
// The watcher prints "globals G events E" for each line read on stdin. With
// --follow it also binds every node and client as it comes, and subscribes
// to the format of every playback stream, as a capture that follows the
// graph must, and does nothing with what it hears: what that costs its loop
// is libpipewire's part of following a graph. With --link it also has a
// capture stream of its own and links every playback stream's output ports
// into it as they come (a front left or right port to an input of its side,
// at most 128 links an input, as PipeWire mixes; anything else to both), as
// a capture that takes each player by its own links must: what the links'
// set-up costs its loop is libpipewire's too. With --into-server the links go
// into a node made in the server (a null sink of the same inputs, owned by
// this client) instead: what linking costs a client whose own node is fed
// by one link a channel however many play.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;

struct Player {
  pw_stream* stream = nullptr;
  spa_hook listener{};
  int index = 0;
  double phase = 0, step = 0, amplitude = 0;
  bool started = false;
};

void onProcess(void* data) {
  auto* p = static_cast<Player*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(p->stream);
  if (buffer == nullptr) return;
  if (!p->started) {
    p->started = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("first %d %lld\n", p->index, (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
  }
  spa_data& d = buffer->buffer->datas[0];
  auto* out = static_cast<float*>(d.data);
  uint32_t frames = d.maxsize / (kChannels * sizeof(float));
  if (buffer->requested != 0 && buffer->requested < frames) frames = uint32_t(buffer->requested);
  for (uint32_t i = 0; i < frames; ++i) {
    float v = float(p->amplitude * std::sin(p->phase));
    p->phase = std::fmod(p->phase + p->step, 2 * M_PI);
    out[i * kChannels] = v;
    out[i * kChannels + 1] = v;
  }
  d.chunk->offset = 0;
  d.chunk->stride = kChannels * sizeof(float);
  d.chunk->size = frames * kChannels * sizeof(float);
  pw_stream_queue_buffer(p->stream, buffer);
}

const pw_stream_events streamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.process = onProcess;
  return e;
}();

// Connects stream with one format: at kRate, one channel at each position.
template <size_t N>
void connectAudio(pw_stream* stream, pw_direction direction, spa_audio_format format,
                  const spa_audio_channel (&positions)[N], pw_stream_flags flags) {
  uint8_t podBuffer[1024];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, podBuffer, sizeof podBuffer);
  spa_audio_info_raw info{};
  info.format = format;
  info.rate = kRate;
  info.channels = uint32_t(N);
  for (size_t k = 0; k < N; ++k) info.position[k] = positions[k];
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  pw_stream_connect(stream, direction, PW_ID_ANY, flags, params, 1);
}

struct Bound {
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
};

// The linking follower's capture stream: three inputs a side, as many as
// the links it makes need.
constexpr const char* kLinkerName = "bench-linker";
constexpr spa_audio_channel kLinkerPositions[] = {
    SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR,  SPA_AUDIO_CHANNEL_TFL,
    SPA_AUDIO_CHANNEL_TFR, SPA_AUDIO_CHANNEL_TRL, SPA_AUDIO_CHANNEL_TRR};
const char* const kLeftInputs[] = {"FL", "TFL", "TRL"};
const char* const kRightInputs[] = {"FR", "TFR", "TRR"};
constexpr int kLinksPerInput = 128;

struct Port {
  uint32_t node = 0;
  bool output = false;
  std::string channel;
};

struct Watcher {
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook listener{};
  std::set<uint32_t> globals;
  uint64_t events = 0;
  bool follow = false;
  std::map<uint32_t, std::unique_ptr<Bound>> bound;

  // --link
  bool link = false;
  bool intoServer = false;
  pw_proxy* serverNode = nullptr;
  pw_stream* capture = nullptr;
  spa_hook captureListener{};
  uint32_t self = SPA_ID_INVALID;            // the capture's node
  std::set<uint32_t> players;                // Stream/Output/Audio nodes
  std::map<uint32_t, Port> ports;
  std::map<std::string, uint32_t> inputs;    // our input port by channel
  std::map<uint32_t, int> linksInto;         // our input port -> links
  std::set<uint32_t> linked;                 // player ports linked
  std::vector<pw_proxy*> links;
};

uint32_t leastLinked(Watcher* w, const char* const (&names)[3]) {
  uint32_t best = SPA_ID_INVALID;
  for (const char* name : names) {
    auto in = w->inputs.find(name);
    if (in == w->inputs.end() || w->linksInto[in->second] >= kLinksPerInput) continue;
    if (best == SPA_ID_INVALID || w->linksInto[in->second] < w->linksInto[best]) best = in->second;
  }
  return best;
}

void linkPort(Watcher* w, uint32_t id, const Port& port) {
  if (!port.output || !w->players.count(port.node) || w->linked.count(id)) return;
  const bool left = port.channel == "FL", right = port.channel == "FR";
  std::vector<uint32_t> to;
  if (!right) to.push_back(leastLinked(w, kLeftInputs));
  if (!left) to.push_back(leastLinked(w, kRightInputs));
  for (uint32_t in : to) {
    if (in == SPA_ID_INVALID) return;  // our inputs are not there yet
  }
  w->linked.insert(id);
  for (uint32_t in : to) {
    w->linksInto[in]++;
    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, "false", nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", port.node);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", id);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", w->self);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", in);
    w->links.push_back(static_cast<pw_proxy*>(pw_core_create_object(
        w->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0)));
    pw_properties_free(props);
  }
}

void noteForLinks(Watcher* w, uint32_t id, const char* type, const spa_dict* props) {
  auto get = [&](const char* key) {
    const char* v = props ? spa_dict_lookup(props, key) : nullptr;
    return std::string(v ? v : "");
  };
  if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    if (get(PW_KEY_NODE_NAME) == kLinkerName) {
      w->self = id;
      // Ports can come before their node.
      for (const auto& [portId, port] : w->ports)
        if (port.node == id && !port.output) w->inputs[port.channel] = portId;
      for (const auto& [portId, port] : w->ports) linkPort(w, portId, port);
      return;
    }
    if (get(PW_KEY_MEDIA_CLASS) != "Stream/Output/Audio") return;
    w->players.insert(id);
    for (const auto& [portId, port] : w->ports)
      if (port.node == id) linkPort(w, portId, port);
    return;
  }
  if (std::strcmp(type, PW_TYPE_INTERFACE_Port) != 0) return;
  Port port{uint32_t(std::atoi(get(PW_KEY_NODE_ID).c_str())), get(PW_KEY_PORT_DIRECTION) == "out",
            get(PW_KEY_AUDIO_CHANNEL)};
  if (get(PW_KEY_PORT_MONITOR) == "true") return;
  w->ports[id] = port;
  if (port.node == w->self && !port.output) {
    w->inputs[port.channel] = id;
    // Our inputs came last: what waited for them is linked now.
    for (const auto& [portId, other] : w->ports) linkPort(w, portId, other);
    return;
  }
  linkPort(w, id, port);
}

void forgetForLinks(Watcher* w, uint32_t id) {
  w->players.erase(id);
  w->ports.erase(id);
  w->linked.erase(id);
}

void onLinkerProcess(void* data) {
  auto* w = static_cast<Watcher*>(data);
  if (pw_buffer* b = pw_stream_dequeue_buffer(w->capture)) pw_stream_queue_buffer(w->capture, b);
}

const pw_stream_events linkerEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.process = onLinkerProcess;
  return e;
}();

// A capture stream of the tool's kind: private, planar, processed on the
// data thread, only our links reach it.
void startLinker(Watcher* w) {
  if (w->intoServer) {
    pw_properties* props = pw_properties_new(
        "factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS, "Stream/Input/Audio",
        PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_NAME,
        kLinkerName, "audio.position", "[ FL FR TFL TFR TRL TRR ]", PW_KEY_OBJECT_LINGER, "false",
        nullptr);
    pw_properties_setf(props, PW_KEY_NODE_LATENCY, "1024/%u", kRate);
    w->serverNode = static_cast<pw_proxy*>(pw_core_create_object(
        w->core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    pw_properties_free(props);
    return;
  }
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Private/Capture/Audio", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_ALWAYS_PROCESS,
      "true", PW_KEY_NODE_NAME, kLinkerName, "adapter.auto-port-config",
      "{ mode = dsp monitor = false position = preserve }", nullptr);
  pw_properties_setf(props, PW_KEY_NODE_LATENCY, "1024/%u", kRate);
  w->capture = pw_stream_new(w->core, kLinkerName, props);
  pw_stream_add_listener(w->capture, &w->captureListener, &linkerEvents, w);
  connectAudio(w->capture, PW_DIRECTION_INPUT, SPA_AUDIO_FORMAT_F32P, kLinkerPositions,
               pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS));
}

const pw_node_events nodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = [](void*, const pw_node_info*) {};
  e.param = [](void*, int, uint32_t, uint32_t, uint32_t, const spa_pod*) {};
  return e;
}();

const pw_client_events clientEvents = [] {
  pw_client_events e{};
  e.version = PW_VERSION_CLIENT_EVENTS;
  e.info = [](void*, const pw_client_info*) {};
  return e;
}();

void bindGlobal(Watcher* w, uint32_t id, const char* type, const spa_dict* props) {
  const bool node = std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0;
  if (!node && std::strcmp(type, PW_TYPE_INTERFACE_Client) != 0) return;
  auto b = std::make_unique<Bound>();
  b->proxy = static_cast<pw_proxy*>(pw_registry_bind(
      w->registry, id, type, node ? PW_VERSION_NODE : PW_VERSION_CLIENT, 0));
  if (b->proxy == nullptr) return;
  if (node) {
    pw_node_add_listener(reinterpret_cast<pw_node*>(b->proxy), &b->listener, &nodeEvents, nullptr);
    const char* cls = props ? spa_dict_lookup(props, PW_KEY_MEDIA_CLASS) : nullptr;
    if (cls && std::strcmp(cls, "Stream/Output/Audio") == 0) {
      uint32_t format = SPA_PARAM_Format;
      pw_node_subscribe_params(reinterpret_cast<pw_node*>(b->proxy), &format, 1);
    }
  } else {
    pw_client_add_listener(reinterpret_cast<pw_client*>(b->proxy), &b->listener, &clientEvents,
                           nullptr);
  }
  w->bound[id] = std::move(b);
}

void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
              const spa_dict* props) {
  auto* w = static_cast<Watcher*>(data);
  w->globals.insert(id);
  w->events++;
  if (w->follow && type) bindGlobal(w, id, type, props);
  if (w->link && type) noteForLinks(w, id, type, props);
}

void onGlobalRemove(void* data, uint32_t id) {
  auto* w = static_cast<Watcher*>(data);
  w->globals.erase(id);
  w->events++;
  if (w->link) forgetForLinks(w, id);
  auto b = w->bound.find(id);
  if (b == w->bound.end()) return;
  spa_hook_remove(&b->second->listener);
  pw_proxy_destroy(b->second->proxy);
  w->bound.erase(b);
}

const pw_registry_events registryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = onGlobal;
  e.global_remove = onGlobalRemove;
  return e;
}();

void onStdin(void* data, int fd, uint32_t mask) {
  auto* w = static_cast<Watcher*>(data);
  char text[256];
  ssize_t n = (mask & SPA_IO_IN) ? read(fd, text, sizeof text) : 0;
  if (n <= 0) std::exit(0);
  for (ssize_t i = 0; i < n; ++i)
    if (text[i] == '\n')
      std::printf("globals %zu events %llu\n", w->globals.size(), (unsigned long long)w->events);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int streams = 1, sinks = 0;
  double freq = 1000, stepHz = 0, amp = 0.01;
  std::string name = "bench", target;
  bool watch = false, follow = false, link = false, intoServer = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "0";
    if (arg == "--watch") {
      watch = true;
      continue;
    }
    if (arg == "--follow") {
      follow = true;
      continue;
    }
    if (arg == "--link") {
      link = true;
      continue;
    }
    if (arg == "--into-server") {
      intoServer = true;
      continue;
    }
    if (arg == "--streams")
      streams = std::atoi(value);
    else if (arg == "--target")
      target = value;
    else if (arg == "--sinks")
      sinks = std::atoi(value);
    else if (arg == "--freq")
      freq = std::atof(value);
    else if (arg == "--step")
      stepHz = std::atof(value);
    else if (arg == "--amp")
      amp = std::atof(value);
    else if (arg == "--name")
      name = value;
    else {
      std::fprintf(stderr, "vep_bench_players: unknown option %s\n", argv[i]);
      return 2;
    }
    ++i;
  }

  pw_init(&argc, &argv);
  pw_main_loop* loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
  pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
  if (core == nullptr) {
    std::fprintf(stderr, "vep_bench_players: no PipeWire server\n");
    return 1;
  }

  Watcher watcher;
  watcher.follow = follow;
  watcher.link = follow && link;
  watcher.intoServer = intoServer;
  watcher.core = core;
  if (watch) {
    if (watcher.link) startLinker(&watcher);
    watcher.registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(watcher.registry, &watcher.listener, &registryEvents, &watcher);
    pw_loop_add_io(pw_main_loop_get_loop(loop), STDIN_FILENO, SPA_IO_IN | SPA_IO_HUP, false,
                   onStdin, &watcher);
    pw_main_loop_run(loop);
    return 0;
  }

  std::vector<pw_proxy*> nullSinks;
  for (int i = 0; i < sinks; ++i) {
    std::string sinkName = name + "-sink-" + std::to_string(i);
    pw_properties* props =
        pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS,
                          "Audio/Sink", "audio.position", "[ FL FR ]", PW_KEY_OBJECT_LINGER,
                          "false", "priority.session", "0", nullptr);
    pw_properties_set(props, PW_KEY_NODE_NAME, sinkName.c_str());
    nullSinks.push_back(static_cast<pw_proxy*>(pw_core_create_object(
        core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0)));
    pw_properties_free(props);
  }

  std::vector<Player> players(size_t(streams > 0 ? streams : 0));
  for (int i = 0; i < streams; ++i) {
    Player& p = players[size_t(i)];
    p.index = i;
    p.amplitude = amp;
    p.step = 2 * M_PI * (freq + i * stepHz) / kRate;
    std::string nodeName = name + "-" + std::to_string(i);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                             "Playback", PW_KEY_MEDIA_ROLE, "Music", nullptr);
    pw_properties_set(props, PW_KEY_NODE_NAME, nodeName.c_str());
    if (!target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
    p.stream = pw_stream_new(core, nodeName.c_str(), props);
    pw_stream_add_listener(p.stream, &p.listener, &streamEvents, &p);
    constexpr spa_audio_channel kStereo[kChannels] = {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR};
    connectAudio(p.stream, PW_DIRECTION_OUTPUT, SPA_AUDIO_FORMAT_F32, kStereo,
                 pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS));
  }
  pw_main_loop_run(loop);
  return 0;
}
