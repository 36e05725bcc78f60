// The PipeWire backing of core_audio.h, connection side: the one connection
// to the server, the registry mirror in Connection::globals, round trips,
// object IDs, and the graph facts both property and tap sides read.
#include <pipewire/data-loop.h>
#include <pipewire/extensions/metadata.h>
#include <pipewire/impl-module.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/json.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "platform/pipewire/quiet_log.h"
#include "platform/pipewire/server.h"

namespace pwb {

// Static objects must not need destruction: exit() can come from any thread
// while the loop thread still runs.
static_assert(std::is_trivially_destructible_v<std::mutex>);

namespace {

constexpr int64_t kRoundTripTimeoutNs = 2'000'000'000;
// A sync is repeated while the one before it bound new objects, whose first
// info follows that sync; a graph that keeps growing stops us here.
constexpr int kMaxSyncsPerRoundTrip = 8;

std::atomic<uint32_t> nextObjectID{2};

// PID -> process object, kept for the life of the process so that an object
// stays the same across reconnections. A leaf lock: nothing is called while
// it is held.
struct ProcessTable {
  std::mutex lock;
  std::map<int32_t, AudioObjectID> byPid;
  std::map<AudioObjectID, int32_t> byObject;
};
ProcessTable& processTable() {
  static ProcessTable* table = new ProcessTable;  // leaked on purpose
  return *table;
}

std::optional<int32_t> parsePid(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  int32_t pid = 0;
  const char* end = text->data() + text->size();
  auto [at, error] = std::from_chars(text->data(), end, pid);
  if (error != std::errc() || at != end || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<uint32_t> parseId(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  uint32_t id = 0;
  const char* end = text->data() + text->size();
  auto [at, error] = std::from_chars(text->data(), end, id);
  if (error != std::errc() || at != end) return std::nullopt;
  return id;
}

bool fedBy(const std::map<uint32_t, Global>& globals, uint32_t node,
           bool (*test)(const Global& source)) {
  const std::string nodeId = std::to_string(node);
  for (const auto& [id, link] : globals) {
    if (link.type != PW_TYPE_INTERFACE_Link || !is(link.prop(PW_KEY_LINK_INPUT_NODE), nodeId.c_str()))
      continue;
    std::optional<uint32_t> from = parseId(link.prop(PW_KEY_LINK_OUTPUT_NODE));
    auto source = from ? globals.find(*from) : globals.end();
    if (source != globals.end() && test(source->second)) return true;
  }
  return false;
}

namespace {

std::optional<uint32_t> parseRate(const std::string& text) {
  uint32_t rate = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, rate);
  if (error != std::errc() || at != end || rate == 0) return std::nullopt;
  return rate;
}

void copyProps(const spa_dict* dict, std::map<std::string, std::string>& into) {
  if (dict == nullptr) return;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key == nullptr) continue;
    into[ValidUTF8(item->key)] = item->value ? ValidUTF8(item->value) : std::string();
  }
}

void notifyWaiters(Server* s) { pw_thread_loop_signal(s->loop, false); }

void markBroken(Server* s) {
  s->broken = true;
  s->lost.store(true);
  notifyWaiters(s);
}

// ---- bound objects -------------------------------------------------------

void announce(Server* s, const Global& g) {
  if (g.type == PW_TYPE_INTERFACE_Client) {
    if (auto pid = clientPid(g)) noteProcess(*pid);
  } else if (g.type == PW_TYPE_INTERFACE_Node) {
    const std::string* mediaClass = g.prop(PW_KEY_MEDIA_CLASS);
    if (mediaClass && *mediaClass == "Audio/Sink") deviceObject(s, g.id);
  }
  for (auto& hook : s->onAdded) hook(g);
}

// The first info of a node or client completes its props, so the hooks hear
// of it only then.
void noteInfo(Bound* b, const spa_dict* props, std::optional<pw_node_state> state) {
  Server* s = b->server;
  auto it = s->globals.find(b->id);
  if (it == s->globals.end()) return;
  Global& g = it->second;
  copyProps(props, g.props);
  if (state) g.state = state;
  if (!b->announced) {
    b->announced = true;
    announce(s, g);
  }
}

void onNodeInfo(void* data, const pw_node_info* info) {
  std::optional<pw_node_state> state;
  if (info->change_mask & PW_NODE_CHANGE_MASK_STATE) state = info->state;
  noteInfo(static_cast<Bound*>(data),
           (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) ? info->props : nullptr, state);
}

// A node's format, asked for by graphRate: only its rate is kept.
void onNodeParam(void* data, int seq, uint32_t id, uint32_t index, uint32_t next,
                 const spa_pod* param) {
  (void)seq;
  (void)index;
  (void)next;
  Bound* b = static_cast<Bound*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  auto it = b->server->globals.find(b->id);
  if (it == b->server->globals.end()) return;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(param, &info) < 0 || info.rate == 0) return;
  it->second.formatRate = info.rate;
}

void onClientInfo(void* data, const pw_client_info* info) {
  noteInfo(static_cast<Bound*>(data),
           (info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) ? info->props : nullptr, std::nullopt);
}

// Values about the whole graph (subject 0) are kept as text; the defaults
// and clock settings are among them.
int onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type,
                       const char* value) {
  (void)type;
  Bound* b = static_cast<Bound*>(data);
  Server* s = b->server;
  if (subject != PW_ID_CORE) return 0;
  auto& values = s->metadata[b->id];
  if (key == nullptr) {
    values.clear();  // the whole metadata was cleared
  } else if (value == nullptr) {
    values.erase(key);
  } else {
    values[key] = ValidUTF8(value);
  }
  return 0;
}

const pw_node_events nodeEvents = [] {
  pw_node_events e{};
  e.version = PW_VERSION_NODE_EVENTS;
  e.info = onNodeInfo;
  e.param = onNodeParam;
  return e;
}();

const pw_client_events clientEvents = [] {
  pw_client_events e{};
  e.version = PW_VERSION_CLIENT_EVENTS;
  e.info = onClientInfo;
  return e;
}();

const pw_metadata_events metadataEvents = [] {
  pw_metadata_events e{};
  e.version = PW_VERSION_METADATA_EVENTS;
  e.property = onMetadataProperty;
  return e;
}();

Bound* bind(Server* s, uint32_t id, const char* type, uint32_t version) {
  auto* proxy = static_cast<pw_proxy*>(pw_registry_bind(s->registry, id, type, version, 0));
  if (proxy == nullptr) return nullptr;
  auto* b = new Bound;
  b->server = s;
  b->id = id;
  b->proxy = proxy;
  s->bound[id] = b;
  return b;
}

void unbind(Bound* b) {
  spa_hook_remove(&b->listener);
  pw_proxy_destroy(b->proxy);
  delete b;
}

// ---- registry and core events ---------------------------------------------

void onGlobal(void* data, uint32_t id, uint32_t permissions, const char* type, uint32_t version,
              const spa_dict* props) {
  (void)permissions;
  (void)version;
  Server* s = static_cast<Server*>(data);
  Global g;
  g.id = id;
  g.type = type ? type : "";
  copyProps(props, g.props);
  const Global& stored = s->globals[id] = std::move(g);

  if (stored.type == PW_TYPE_INTERFACE_Node) {
    if (Bound* b = bind(s, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE)) {
      pw_node_add_listener(reinterpret_cast<pw_node*>(b->proxy), &b->listener, &nodeEvents, b);
      s->bindCount++;
      return;
    }
  } else if (stored.type == PW_TYPE_INTERFACE_Client) {
    if (Bound* b = bind(s, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT)) {
      pw_client_add_listener(reinterpret_cast<pw_client*>(b->proxy), &b->listener, &clientEvents,
                             b);
      s->bindCount++;
      return;
    }
  } else if (stored.type == PW_TYPE_INTERFACE_Metadata) {
    const std::string* name = stored.prop(PW_KEY_METADATA_NAME);
    if (name && (*name == "default" || *name == "settings")) {
      if (Bound* b = bind(s, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA)) {
        b->announced = true;
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(b->proxy), &b->listener,
                                 &metadataEvents, b);
        s->bindCount++;
      }
    }
  }
  // A bound node or client whose bind failed is announced right away, with
  // the props the registry gave.
  announce(s, stored);
}

void onGlobalRemove(void* data, uint32_t id) {
  Server* s = static_cast<Server*>(data);
  auto it = s->globals.find(id);
  if (it == s->globals.end()) return;
  auto bound = s->bound.find(id);
  if (bound != s->bound.end()) {
    unbind(bound->second);
    s->bound.erase(bound);
  }
  s->metadata.erase(id);
  auto device = s->deviceByNode.find(id);
  if (device != s->deviceByNode.end()) {
    s->nodeByDevice.erase(device->second);
    s->deviceByNode.erase(device);
  }
  s->globals.erase(it);
}

void onCoreInfo(void* data, const pw_core_info* info) {
  Server* s = static_cast<Server*>(data);
  if ((info->change_mask & PW_CORE_CHANGE_MASK_PROPS) && info->props)
    copyProps(info->props, s->coreProps);
}

void onCoreDone(void* data, uint32_t id, int seq) {
  Server* s = static_cast<Server*>(data);
  if (id != PW_ID_CORE) return;
  s->doneSeq = seq;
  notifyWaiters(s);
}

void onCoreError(void* data, uint32_t id, int seq, int res, const char* message) {
  (void)seq;
  (void)message;
  Server* s = static_cast<Server*>(data);
  // Errors about single objects (a bind that lost a race with a removal, a
  // tap-side stream) leave the connection usable; a lost core does not.
  if (id == PW_ID_CORE && res == -EPIPE) markBroken(s);
}

const pw_registry_events registryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global = onGlobal;
  e.global_remove = onGlobalRemove;
  return e;
}();

const pw_core_events coreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.info = onCoreInfo;
  e.done = onCoreDone;
  e.error = onCoreError;
  return e;
}();

// ---- making the connection ------------------------------------------------

// For a connection that nothing refers to any more: one that never got handed
// out, or a broken one that no capture runs on.
void tearDown(Server* s) {
  if (s->loop) pw_thread_loop_stop(s->loop);
  for (auto& [id, b] : s->bound) unbind(b);
  s->bound.clear();
  if (s->registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s->registry));
  if (s->core) pw_core_disconnect(s->core);
  if (s->context) pw_context_destroy(s->context);
  if (s->loop) pw_thread_loop_destroy(s->loop);
  delete s;
}

// A context without a configuration file (the tool reads none) and with
// only what the registry mirror and a capture stream use: the native
// protocol, client nodes with their adapter and the audio converter, and
// metadata, and real-time scheduling. Devices exported from here and
// session objects are never used, so their modules are not loaded, which
// saves start-up time and memory.
pw_context* newContext(pw_loop* loop) {
  pw_context* context = pw_context_new(
      loop, pw_properties_new(PW_KEY_CONFIG_NAME, "null", "log.level", "0", nullptr), 0);
  if (context == nullptr) return nullptr;
  bool ok =
      pw_context_add_spa_lib(context, "audio.convert.*", "audioconvert/libspa-audioconvert") == 0 &&
      pw_context_add_spa_lib(context, "support.*", "support/libspa-support") == 0;
  for (const char* module : {"libpipewire-module-protocol-native", "libpipewire-module-client-node",
                             "libpipewire-module-adapter", "libpipewire-module-metadata"})
    ok = ok && pw_context_load_module(context, module, nullptr, nullptr) != nullptr;
  // Real-time scheduling for the data thread, as every PipeWire client has
  // it; where the system grants none, the capture runs without it. The
  // context started its data thread before the module could serve it, so the
  // thread is started again, now with real-time priority.
  if (ok && pw_context_load_module(context, "libpipewire-module-rt", nullptr, nullptr)) {
    pw_data_loop* data = pw_context_get_data_loop(context);
    pw_data_loop_stop(data);
    ok = pw_data_loop_start(data) >= 0;
  }
  if (!ok) {
    pw_context_destroy(context);
    return nullptr;
  }
  return context;
}

Server* connect() {
  auto* s = new Server;
  s->loop = pw_thread_loop_new("vep-pipewire", nullptr);
  if (s->loop == nullptr) {
    delete s;
    return nullptr;
  }
  s->context = newContext(pw_thread_loop_get_loop(s->loop));
  if (s->context == nullptr || pw_thread_loop_start(s->loop) < 0) {
    tearDown(s);
    return nullptr;
  }
  pw_thread_loop_lock(s->loop);
  s->core = pw_context_connect(s->context, nullptr, 0);
  bool ok = s->core != nullptr;
  if (ok) {
    pw_core_add_listener(s->core, &s->coreListener, &coreEvents, s);
    s->registry = pw_core_get_registry(s->core, PW_VERSION_REGISTRY, 0);
    ok = s->registry != nullptr;
  }
  if (ok) {
    pw_registry_add_listener(s->registry, &s->registryListener, &registryEvents, s);
    ok = roundTrip(s);
  }
  pw_thread_loop_unlock(s->loop);
  if (!ok) {
    tearDown(s);
    return nullptr;
  }
  return s;
}

// ---- the seam -------------------------------------------------------------

// Frees the broken connections that no capture runs on any more.
void freeIdle(std::vector<Server*>& broken) {
  for (auto it = broken.begin(); it != broken.end();) {
    Server* s = *it;
    pw_thread_loop_lock(s->loop);
    bool idle = s->captures.empty();
    pw_thread_loop_unlock(s->loop);
    if (!idle) {
      ++it;
      continue;
    }
    tearDown(s);
    it = broken.erase(it);
  }
}

}  // namespace

Connection* connection() { return server(); }

Server* server() {
  static std::mutex gate;
  static Server* current = nullptr;
  static auto* broken = new std::vector<Server*>;  // leaked on purpose, as the gate
  static bool initialised = false;
  std::lock_guard<std::mutex> hold(gate);
  if (!initialised) {
    installQuietLog();
    pw_init(nullptr, nullptr);
    quietLogLevel();
    initialised = true;
  }
  if (current != nullptr && !current->lost.load()) return current;
  // A fresh connection takes the place of a lost one, so that a restarted
  // server is found again; process objects keep their IDs across the change.
  // The lost one waits until the captures on it have stopped.
  if (current != nullptr) broken->push_back(current);
  freeIdle(*broken);
  current = connect();
  return current;
}

bool roundTrip(Connection* c) {
  if (c == nullptr || c->broken) return false;
  Server* s = static_cast<Server*>(c);
  // Waiting on the loop's own thread would wait for ever.
  if (pw_thread_loop_in_thread(s->loop)) return false;
  timespec deadline{};
  pw_thread_loop_get_time(s->loop, &deadline, kRoundTripTimeoutNs);
  for (int i = 0; i < kMaxSyncsPerRoundTrip; ++i) {
    uint64_t bindsBefore = s->bindCount;
    int seq = pw_core_sync(s->core, PW_ID_CORE, 0);
    if (seq < 0) {
      markBroken(s);
      return false;
    }
    // Sequence numbers only grow; several callers may wait at once.
    while (s->doneSeq < seq && !s->broken) {
      // A slow server fails this call only: the connection stays, since
      // leaving it would leave a live client behind on the server, and
      // answers still due are told apart by their sequence numbers.
      if (pw_thread_loop_timed_wait_full(s->loop, &deadline) != 0) return false;
    }
    if (s->broken) return false;
    if (s->bindCount == bindsBefore) return true;
  }
  return true;
}

AudioObjectID allocateObjectID() {
  AudioObjectID id;
  do {
    id = nextObjectID.fetch_add(1);
  } while (id == kAudioObjectUnknown || id == kAudioObjectSystemObject);
  return id;
}

AudioObjectID noteProcess(int32_t pid) {
  ProcessTable& table = processTable();
  std::lock_guard<std::mutex> hold(table.lock);
  auto it = table.byPid.find(pid);
  if (it != table.byPid.end()) return it->second;
  AudioObjectID object = allocateObjectID();
  table.byPid[pid] = object;
  table.byObject[object] = pid;
  return object;
}

std::optional<int32_t> processPid(Connection* c, AudioObjectID object) {
  (void)c;
  ProcessTable& table = processTable();
  std::lock_guard<std::mutex> hold(table.lock);
  auto it = table.byObject.find(object);
  if (it == table.byObject.end()) return std::nullopt;
  return it->second;
}

namespace {

// Is pid running PipeWire's own binary? pipewire-pulse is a link to it, and
// the server may host the PulseAudio bridge itself.
bool runsPipeWire(int32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/exe", int(pid));
  char target[PATH_MAX];
  ssize_t length = readlink(path, target, sizeof target);
  if (length <= 0 || size_t(length) >= sizeof target) return false;
  std::string_view binary(target, size_t(length));
  // A binary replaced by an upgrade while it runs.
  constexpr std::string_view kDeleted = " (deleted)";
  if (binary.size() > kDeleted.size() && binary.substr(binary.size() - kDeleted.size()) == kDeleted)
    binary.remove_suffix(kDeleted.size());
  binary = binary.substr(binary.rfind('/') + 1);
  return binary == "pipewire" || binary == "pipewire-pulse";
}

// The verified PID of a client that connects for itself; none for a bridge
// or a client without one.
std::optional<int32_t> ownVerifiedPid(const Global& client) {
  std::optional<int32_t> verified = parsePid(client.prop(PW_KEY_SEC_PID));
  if (verified && runsPipeWire(*verified)) return std::nullopt;
  return verified;
}

}  // namespace

std::optional<int32_t> clientPid(const Global& client) {
  if (auto own = ownVerifiedPid(client)) return own;
  if (auto claimed = parsePid(client.prop(PW_KEY_APP_PROCESS_ID))) return claimed;
  return parsePid(client.prop(PW_KEY_SEC_PID));
}

std::optional<int32_t> nodePid(Connection* c, const Global& node) {
  const Global* client = nullptr;
  if (std::optional<uint32_t> clientId = parseId(node.prop(PW_KEY_CLIENT_ID))) {
    auto it = c->globals.find(*clientId);
    if (it != c->globals.end() && it->second.type == PW_TYPE_INTERFACE_Client)
      client = &it->second;
  }
  if (client) {
    if (auto own = ownVerifiedPid(*client)) return own;
  }
  // A bridge's stream names the process it plays for; so does a node whose
  // client is unknown.
  if (auto claimed = parsePid(node.prop(PW_KEY_APP_PROCESS_ID))) return claimed;
  if (client) return clientPid(*client);
  return std::nullopt;
}

const std::map<std::string, std::string>* metadataNamed(Server* s, const char* name) {
  for (auto& [id, values] : s->metadata) {
    auto g = s->globals.find(id);
    if (g == s->globals.end()) continue;
    const std::string* n = g->second.prop(PW_KEY_METADATA_NAME);
    if (n && *n == name) return &values;
  }
  return nullptr;
}

namespace {

// The node whose clock a capture started now would follow, when it runs:
// the default sink, else (none named) any running driver.
const Global* runningDriver(Server* s) {
  std::optional<std::string> sink = defaultSinkName(s);
  for (const auto& [id, g] : s->globals) {
    if (g.type != PW_TYPE_INTERFACE_Node) continue;
    const std::string* name = g.prop(PW_KEY_NODE_NAME);
    const std::string* mediaClass = g.prop(PW_KEY_MEDIA_CLASS);
    if (sink) {
      if (name && *name == *sink && mediaClass && *mediaClass == "Audio/Sink")
        return g.state == PW_NODE_STATE_RUNNING ? &g : nullptr;
    } else if (g.state == PW_NODE_STATE_RUNNING && g.prop(PW_KEY_NODE_DRIVER) &&
               *g.prop(PW_KEY_NODE_DRIVER) == "true" && mediaClass &&
               mediaClass->compare(0, 6, "Audio/") == 0) {
      return &g;
    }
  }
  return nullptr;
}

// The rate of a running node's format, asked of the server now.
std::optional<uint32_t> formatRate(Server* s, uint32_t nodeId) {
  auto bound = s->bound.find(nodeId);
  if (bound == s->bound.end()) return std::nullopt;
  auto it = s->globals.find(nodeId);
  if (it == s->globals.end()) return std::nullopt;
  it->second.formatRate.reset();
  pw_node_enum_params(reinterpret_cast<pw_node*>(bound->second->proxy), 0, SPA_PARAM_Format, 0,
                      1, nullptr);
  if (!roundTrip(s)) return std::nullopt;
  // The node may have gone meanwhile.
  it = s->globals.find(nodeId);
  if (it == s->globals.end()) return std::nullopt;
  return it->second.formatRate;
}

}  // namespace

uint32_t graphRate(Connection* c) {
  Server* s = static_cast<Server*>(c);
  // A running graph keeps its rate when we join it, whatever is configured;
  // an idle one starts at the configured rate.
  if (const Global* driver = runningDriver(s)) {
    if (auto rate = formatRate(s, driver->id)) return *rate;
  }
  if (auto* settings = metadataNamed(s, "settings")) {
    for (const char* key : {"clock.force-rate", "clock.rate"}) {
      auto it = settings->find(key);
      if (it == settings->end()) continue;
      if (auto rate = parseRate(it->second)) return *rate;
    }
  }
  auto it = s->coreProps.find("default.clock.rate");
  if (it != s->coreProps.end()) {
    if (auto rate = parseRate(it->second)) return *rate;
  }
  return 48000;
}

AudioObjectID deviceObject(Server* s, uint32_t nodeId) {
  auto it = s->deviceByNode.find(nodeId);
  if (it != s->deviceByNode.end()) return it->second;
  AudioObjectID object = allocateObjectID();
  s->deviceByNode[nodeId] = object;
  s->nodeByDevice[object] = nodeId;
  return object;
}

std::optional<std::string> defaultSinkName(Server* s) {
  auto* defaults = metadataNamed(s, "default");
  if (defaults == nullptr) return std::nullopt;
  auto it = defaults->find("default.audio.sink");
  if (it == defaults->end()) return std::nullopt;
  const std::string& json = it->second;
  spa_json top, object;
  spa_json_init(&top, json.data(), json.size());
  if (spa_json_enter_object(&top, &object) <= 0) return std::nullopt;
  // Room for any string the text can hold.
  std::string buffer(json.size() + 1, '\0');
  while (spa_json_get_string(&object, buffer.data(), int(buffer.size())) > 0) {
    if (std::strcmp(buffer.c_str(), "name") == 0) {
      if (spa_json_get_string(&object, buffer.data(), int(buffer.size())) <= 0) return std::nullopt;
      return std::string(buffer.c_str());
    }
    const char* skipped;
    if (spa_json_next(&object, &skipped) <= 0) break;
  }
  return std::nullopt;
}

}  // namespace pwb
