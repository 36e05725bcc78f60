// SPDX-License-Identifier: MIT
#include "pipewire/own_client.h"

#include <cstdlib>

namespace test {
namespace {

// One round trip's state, on the waiting caller's stack and shared with the loop's thread under
// the loop lock.
struct Sync {
  pw_thread_loop* loop;
  int seq = -1;
  bool done = false;
};

// Runs on the loop's thread. Checking the number keeps an earlier round trip's answer from ending
// this wait.
void onDone(void* data, uint32_t id, int seq) {
  auto* sync = static_cast<Sync*>(data);
  if (id != PW_ID_CORE || seq != sync->seq) return;
  sync->done = true;
  pw_thread_loop_signal(sync->loop, false);
}

}  // namespace

OwnClient::OwnClient(const std::vector<std::string>& env, const char* name) {
  // libpipewire finds the server through the environment, which is put
  // back as it was once connected.
  for (const std::string& entry : env) {
    size_t equals = entry.find('=');
    std::string key = entry.substr(0, equals);
    if (key != "PIPEWIRE_RUNTIME_DIR" && key != "XDG_RUNTIME_DIR") continue;
    const char* was = getenv(key.c_str());
    // An empty optional marks a variable that was unset, so that it is unset again rather than
    // left empty.
    saved_.emplace_back(key, was ? std::optional<std::string>(was) : std::nullopt);
    setenv(key.c_str(), entry.c_str() + equals + 1, 1);
  }
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("own-client", nullptr);
  pw_thread_loop_start(loop_);
  // The loop's thread already runs, so everything made on it from here needs the lock.
  pw_thread_loop_lock(loop_);
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_APP_NAME, name, nullptr), 0);
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_) registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  pw_thread_loop_unlock(loop_);
  for (const auto& [key, value] : saved_) {
    if (value)
      setenv(key.c_str(), value->c_str(), 1);
    else
      unsetenv(key.c_str());
  }
}

// Proxies go before their core and the core before its context. The lock is released before the
// stop, which joins a thread that needs it to finish.
OwnClient::~OwnClient() {
  pw_thread_loop_lock(loop_);
  for (pw_proxy* proxy : made_) pw_proxy_destroy(proxy);
  if (registry_) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  if (core_) pw_core_disconnect(core_);
  pw_context_destroy(context_);
  pw_thread_loop_unlock(loop_);
  pw_thread_loop_stop(loop_);
  pw_thread_loop_destroy(loop_);
}

bool OwnClient::removeAndTakeIds(uint32_t id, int count) {
  if (!core_ || !registry_) return false;
  pw_thread_loop_lock(loop_);
  Sync sync{loop_};
  spa_hook listener{};
  // Static, since the listener keeps a pointer to the table.
  static const pw_core_events events = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = onDone;
    return e;
  }();
  pw_core_add_listener(core_, &listener, &events, &sync);
  // The removal is sent first on the same connection, so the server handles it before the nodes
  // that are to take its ids.
  pw_registry_destroy(registry_, id);
  // Nodes in the server that nothing links or plays to, no device's class.
  for (int k = 0; k < count; ++k) {
    const std::string name = "vep-test-id-taker-" + std::to_string(k);
    pw_properties* props =
        pw_properties_new("factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, name.c_str(),
                          "audio.position", "[ MONO ]", nullptr);
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
        core_, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
    pw_properties_free(props);
    if (proxy) made_.push_back(proxy);
  }
  // The server answers in order, so this reply follows the handling of every request above. The
  // held lock keeps onDone from running before seq is stored.
  sync.seq = pw_core_sync(core_, PW_ID_CORE, 0);
  timespec deadline{};
  // One absolute deadline, 5 s ahead: early wake-ups do not extend it.
  pw_thread_loop_get_time(loop_, &deadline, 5'000'000'000);
  while (!sync.done && pw_thread_loop_timed_wait_full(loop_, &deadline) == 0) {
  }
  // Removed before the lock is released, since the hook and its data are about to leave the stack.
  spa_hook_remove(&listener);
  pw_thread_loop_unlock(loop_);
  return sync.done;
}

}  // namespace test
