// The connection's life: the context and its thread loop, connecting, round
// trips, the process-wide current connection, and freeing broken ones.
#include "platform/pipewire/connection.h"

#include <pipewire/data-loop.h>
#include <pipewire/impl-module.h>

#include <cerrno>
#include <mutex>
#include <type_traits>

#include "platform/pipewire/quiet_log.h"

namespace pwb {

// exit() can come from any thread while the loop thread still runs.
static_assert(std::is_trivially_destructible_v<std::mutex>);

namespace {

constexpr int64_t kRoundTripTimeoutNs = 2'000'000'000;
// A sync is repeated while the one before it bound new objects, whose first
// info follows that sync; a graph that keeps growing stops us here.
constexpr int kMaxSyncsPerRoundTrip = 8;

void notifyWaiters(Connection* c) { pw_thread_loop_signal(c->loop, false); }

void onCoreInfo(void* data, const pw_core_info* info) {
  auto* c = static_cast<Connection*>(data);
  if ((info->change_mask & PW_CORE_CHANGE_MASK_PROPS) && info->props)
    copyProps(info->props, c->coreProps);
}

void onCoreDone(void* data, uint32_t id, int seq) {
  auto* c = static_cast<Connection*>(data);
  if (id != PW_ID_CORE) return;
  c->doneSeq = seq;
  notifyWaiters(c);
}

void onCoreError(void* data, uint32_t id, int seq, int res, const char* message) {
  (void)seq;
  (void)message;
  // Errors about single objects (a bind that lost a race with a removal, a
  // tap-side stream) leave the connection usable; a lost core does not.
  if (id == PW_ID_CORE && res == -EPIPE) markBroken(static_cast<Connection*>(data));
}

const pw_core_events coreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.info = onCoreInfo;
  e.done = onCoreDone;
  e.error = onCoreError;
  return e;
}();

// For a connection that nothing refers to any more: one that never got handed
// out, or a broken one that no capture runs on.
void tearDown(Connection* c) {
  if (c->loop) pw_thread_loop_stop(c->loop);
  unbindAll(c);
  if (c->registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c->registry));
  if (c->core) pw_core_disconnect(c->core);
  if (c->context) pw_context_destroy(c->context);
  if (c->loop) pw_thread_loop_destroy(c->loop);
  delete c;
}

// No configuration file, and only the modules the registry mirror and a
// capture stream use (see the README's capture path).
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
  // Real-time scheduling where the system grants it. The data thread was
  // started before the module could serve it, so it starts again.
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

Connection* connect() {
  auto* c = new Connection;
  c->loop = pw_thread_loop_new("vep-pipewire", nullptr);
  if (c->loop == nullptr) {
    delete c;
    return nullptr;
  }
  c->context = newContext(pw_thread_loop_get_loop(c->loop));
  if (c->context == nullptr || pw_thread_loop_start(c->loop) < 0) {
    tearDown(c);
    return nullptr;
  }
  pw_thread_loop_lock(c->loop);
  c->core = pw_context_connect(c->context, nullptr, 0);
  bool ok = c->core != nullptr;
  if (ok) {
    pw_core_add_listener(c->core, &c->coreListener, &coreEvents, c);
    c->registry = pw_core_get_registry(c->core, PW_VERSION_REGISTRY, 0);
    ok = c->registry != nullptr;
  }
  if (ok) {
    mirrorRegistry(c);
    ok = roundTrip(c);
  }
  pw_thread_loop_unlock(c->loop);
  if (!ok) {
    tearDown(c);
    return nullptr;
  }
  return c;
}

// Frees the broken connections that no capture runs on any more.
void freeIdle(std::vector<Connection*>& broken) {
  for (auto it = broken.begin(); it != broken.end();) {
    Connection* c = *it;
    pw_thread_loop_lock(c->loop);
    bool idle = c->captures.empty();
    pw_thread_loop_unlock(c->loop);
    if (!idle) {
      ++it;
      continue;
    }
    tearDown(c);
    it = broken.erase(it);
  }
}

}  // namespace

void markBroken(Connection* c) {
  c->broken = true;
  c->lost.store(true);
  notifyWaiters(c);
}

Connection* connection() {
  static std::mutex gate;
  static Connection* current = nullptr;
  static auto* broken = new std::vector<Connection*>;  // leaked on purpose, as the gate
  static bool initialised = false;
  std::lock_guard<std::mutex> hold(gate);
  if (!initialised) {
    installQuietLog();
    pw_init(nullptr, nullptr);
    quietLogLevel();
    initialised = true;
  }
  if (current != nullptr && !current->lost.load()) return current;
  // A fresh connection takes the place of a lost one; the lost one waits
  // until the captures on it have stopped.
  if (current != nullptr) broken->push_back(current);
  freeIdle(*broken);
  current = connect();
  return current;
}

bool roundTrip(Connection* c) {
  if (c == nullptr || c->broken) return false;
  // Waiting on the loop's own thread would wait for ever.
  if (pw_thread_loop_in_thread(c->loop)) return false;
  timespec deadline{};
  pw_thread_loop_get_time(c->loop, &deadline, kRoundTripTimeoutNs);
  for (int i = 0; i < kMaxSyncsPerRoundTrip; ++i) {
    uint64_t bindsBefore = c->bindCount;
    int seq = pw_core_sync(c->core, PW_ID_CORE, 0);
    if (seq < 0) {
      markBroken(c);
      return false;
    }
    // Sequence numbers only grow; several callers may wait at once.
    while (c->doneSeq < seq && !c->broken) {
      // A slow server fails this call only: leaving the connection would
      // leave a live client behind on the server.
      if (pw_thread_loop_timed_wait_full(c->loop, &deadline) != 0) return false;
    }
    if (c->broken) return false;
    if (c->bindCount == bindsBefore) return true;
  }
  return true;
}

}  // namespace pwb
