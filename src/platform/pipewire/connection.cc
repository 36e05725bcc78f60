// SPDX-License-Identifier: MIT
// The connection's life: the context and its thread loop, connecting, round
// trips, the process-wide current connection, and freeing one once its
// last holder lets go.
#include "platform/pipewire/connection.h"

#include <pipewire/data-loop.h>
#include <pipewire/impl-module.h>
#include <pthread.h>
#include <spa/support/thread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <type_traits>

#include "platform/pipewire/node_loop.h"
#include "platform/pipewire/processes.h"
#include "platform/pipewire/quiet_log.h"
#include "platform/pipewire/server_socket.h"

namespace pwb {

// exit() can come from any thread while the loop thread still runs.
static_assert(std::is_trivially_destructible_v<std::mutex>);

namespace {

constexpr int64_t kRoundTripTimeoutNs = 2'000'000'000;
// The first round trip binds every node and client: on a graph of 2000
// globals on a busy machine that took longer than 2 s. Half the set-up's
// deadline, so that the set-up still fails in time on a server that hangs.
constexpr int64_t kFirstRoundTripTimeoutNs = 5'000'000'000;
// A sync is repeated while the one before it bound new objects, whose first
// info follows that sync; a graph that keeps growing stops us here.
constexpr int kMaxSyncsPerRoundTrip = 8;

bool roundTripWithin(Connection* c, int64_t limitNs);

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

// A data loop's thread runs an invoke made before it has entered its loop on
// the caller instead (spa's loop does so in 0.3.65 and 1.4 alike), and
// PipeWire 0.3.65 was seen to lose a stop made at that moment: the caller clears the loop's running flag while the thread goes on
// to wait for ever. So work meant for the thread, the stop included, waits
// until it has entered (at most a second; it is about to). func returns
// -EAGAIN when it finds itself on the caller. The invoke is not waited for,
// which is safe while nothing else invokes on that loop: the thread loop is
// locked or not running.
void invokeOnDataThread(pw_data_loop* loop, spa_invoke_func_t func, const void* data,
                        size_t size) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (pw_data_loop_invoke(loop, func, SPA_ID_INVALID, data, size, false, nullptr) != -EAGAIN)
      return;
    timespec pause{0, 1'000'000};
    nanosleep(&pause, nullptr);
  }
}

int onDataThread(spa_loop*, bool, uint32_t, const void* data, size_t, void*) {
  return pw_data_loop_in_thread(*static_cast<pw_data_loop* const*>(data)) ? 0 : -EAGAIN;
}

// The context, once its data thread has entered its loop, so that the stop
// reaches it.
void destroyContext(pw_context* context) {
  // PipeWire 1.4 has none when the system refused its thread.
  pw_data_loop* data = pw_context_get_data_loop(context);
  if (data != nullptr) invokeOnDataThread(data, onDataThread, &data, sizeof data);
  pw_context_destroy(context);
}

// For a connection that nothing refers to any more: one that never got handed
// out, or one whose last holder let go.
void tearDown(Connection* c) {
  if (c->loop) pw_thread_loop_stop(c->loop);
  unbindAll(c);
  if (c->registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(c->registry));
  if (c->core) pw_core_disconnect(c->core);
  if (c->context) destroyContext(c->context);
  if (c->loop) pw_thread_loop_destroy(c->loop);
  delete c;
}

// No configuration file, and only what the registry mirror uses: the native
// protocol and metadata. A capture adds what its node needs when it starts
// (prepareCaptureNodes), so the report never loads that. Where the capture's
// node is a client of its own (node_loop.h), nothing of this context is ever
// scheduled: it has no data thread (PipeWire 1.4 would start one for the
// recording's indicator, only to leave it idle), and so no D-Bus, which only
// that thread's request for real-time scheduling would use.
pw_context* newContext(pw_loop* loop) {
  pw_properties* props = pw_properties_new(PW_KEY_CONFIG_NAME, "null", "log.level", "0", nullptr);
  if (NodeLoop::available()) {
    pw_properties_set(props, "context.num-data-loops", "0");
    pw_properties_set(props, "support.dbus", "false");
  }
  pw_context* context = pw_context_new(loop, props, 0);
  if (context == nullptr) return nullptr;
  bool ok = pw_context_add_spa_lib(context, "support.*", "support/libspa-support") == 0;
  for (const char* module : {"libpipewire-module-protocol-native", "libpipewire-module-metadata"})
    ok = ok && pw_context_load_module(context, module, nullptr, nullptr) != nullptr;
  if (!ok) {
    destroyContext(context);
    return nullptr;
  }
  return context;
}

// The system refused a thread, or the memory for one.
bool refused(int error) { return error == EAGAIN || error == ENOMEM; }

struct RealtimeRequest {
  pw_data_loop* loop;
  spa_thread_utils* utils;
};

// On the data thread: RTKit knows a thread by the kernel's ID of the thread
// that asks, so the data thread asks for itself. An invoke made before the
// thread has entered its loop runs on the caller instead, which asks nothing.
int requestRealtime(spa_loop*, bool, uint32_t, const void* data, size_t, void*) {
  const auto* request = static_cast<const RealtimeRequest*>(data);
  if (!pw_data_loop_in_thread(request->loop)) return -EAGAIN;
  spa_thread_utils_acquire_rt(request->utils, reinterpret_cast<spa_thread*>(pthread_self()), -1);
  return 0;
}

// A client of the server on the socket that answered: the loop thread, the
// context with its data thread, the core and the registry mirror.
Connection* connect(OSStatus* why) {
  *why = kAudioHardwareNotRunningError;
  int fd = openServerSocket();
  if (fd < 0) return nullptr;
  // The kernel gives a peer outside our PID namespace as PID 0 (known once
  // the socket is connected, not while the server's backlog holds it).
  ucred peer{};
  socklen_t length = sizeof peer;
  sockaddr_storage address{};
  socklen_t addressLength = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
    noteServerPidNamespace(peer.pid != 0);
  auto* c = new Connection;
  c->loop = pw_thread_loop_new("vep-pipewire", nullptr);
  if (c->loop == nullptr) {
    close(fd);
    delete c;
    return nullptr;
  }
  errno = 0;
  c->context = newContext(pw_thread_loop_get_loop(c->loop));
  int error = c->context == nullptr ? errno : -pw_thread_loop_start(c->loop);
  if (c->context == nullptr || error != 0) {
    if (refused(error)) *why = kAudio_MemFullError;
    close(fd);
    tearDown(c);
    return nullptr;
  }
  pw_thread_loop_lock(c->loop);
  // The core owns the socket once it exists.
  c->core = pw_context_connect_fd(c->context, fd, nullptr, 0);
  if (c->core == nullptr) close(fd);
  bool ok = c->core != nullptr;
  if (ok) {
    pw_core_add_listener(c->core, &c->coreListener, &coreEvents, c);
    c->registry = pw_core_get_registry(c->core, PW_VERSION_REGISTRY, 0);
    ok = c->registry != nullptr;
  }
  if (ok) {
    mirrorRegistry(c);
    ok = roundTripWithin(c, kFirstRoundTripTimeoutNs);
  }
  pw_thread_loop_unlock(c->loop);
  if (!ok) {
    tearDown(c);
    return nullptr;
  }
  return c;
}

}  // namespace

void markBroken(Connection* c) {
  c->broken = true;
  c->lost.store(true);
  notifyWaiters(c);
  for (auto& hook : c->onBroken) hook();
}

std::shared_ptr<Connection> connection(OSStatus* why) {
  static std::mutex gate;
  // Leaked on purpose: exit() may come from any thread while it is in use.
  static auto* current = new std::shared_ptr<Connection>;
  static bool initialised = false;
  std::lock_guard<std::mutex> hold(gate);
  if (!initialised) {
    installQuietLog();
    pw_init(nullptr, nullptr);
    quietLogLevel();
    initialised = true;
  }
  if (*current != nullptr && !(*current)->lost.load()) return *current;
  // A fresh connection takes the place of a lost one, which goes once its
  // last holder lets go (the captures on it are stopped first).
  current->reset();
  OSStatus status;
  if (Connection* made = connect(&status)) current->reset(made, tearDown);
  if (why) *why = status;
  return *current;
}

OSStatus prepareCaptureNodes(Connection* c) {
  if (c->captureNodesReady) return kAudioHardwareNoError;
  // On PipeWire 1.x the capture's node is a client of its own (node_loop.h)
  // and this context has no data thread (newContext).
  const bool dataThread = !NodeLoop::available();
  // The data thread: PipeWire 0.3.65 starts it with the context, a later
  // one with the first node that needs it, where a thread the system
  // refuses fails the node's connection without saying why. Started here, a
  // refusal is known as one.
  if (dataThread) {
    pw_data_loop* data = pw_context_get_data_loop(c->context);
    if (data == nullptr) return kAudio_MemFullError;
    if (int error = -pw_data_loop_start(data); error != 0)
      return refused(error) ? kAudio_MemFullError : kAudioHardwareIllegalOperationError;
  }
  // The client side of a node: the indicator's, and on 0.3.65 the capture's.
  if (pw_context_load_module(c->context, "libpipewire-module-client-node", nullptr, nullptr) ==
      nullptr)
    return kAudioHardwareIllegalOperationError;
  c->captureNodesReady = true;
  if (!dataThread) return kAudioHardwareNoError;
  // Real-time scheduling where the system grants it; without it the capture
  // runs all the same. The data thread has run since the context was made;
  // rather than stopping it to start it again, which can hang (see
  // invokeOnDataThread), the running thread asks for itself, before any
  // stream of ours runs on it.
  if (pw_context_load_module(c->context, "libpipewire-module-rt", nullptr, nullptr) == nullptr)
    return kAudioHardwareNoError;
  RealtimeRequest request{pw_context_get_data_loop(c->context),
                          static_cast<spa_thread_utils*>(pw_context_get_object(
                              c->context, SPA_TYPE_INTERFACE_ThreadUtils))};
  if (request.loop == nullptr || request.utils == nullptr) return kAudioHardwareNoError;
  invokeOnDataThread(request.loop, requestRealtime, &request, sizeof request);
  return kAudioHardwareNoError;
}

bool roundTrip(Connection* c) { return roundTripWithin(c, kRoundTripTimeoutNs); }

namespace {

bool roundTripWithin(Connection* c, int64_t limitNs) {
  if (c == nullptr || c->broken) return false;
  // Waiting on the loop's own thread would wait for ever.
  if (pw_thread_loop_in_thread(c->loop)) return false;
  timespec deadline{};
  pw_thread_loop_get_time(c->loop, &deadline, limitNs);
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

}  // namespace

}  // namespace pwb
