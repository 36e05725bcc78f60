// SPDX-License-Identifier: MIT
// A capture node's own client, run by the capture queue (see node_loop.h).
#include "platform/pipewire/node_loop.h"

#include <pipewire/impl-module.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/pipewire/server_socket.h"

namespace pwb {
namespace {

void onCoreError(void* data, uint32_t id, int, int res, const char*) {
  // As on the main connection: only a lost core is the client's end.
  if (id == PW_ID_CORE && res == -EPIPE) {
    auto* lost = static_cast<std::function<void()>*>(data);
    if (*lost) (*lost)();
  }
}

const pw_core_events coreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = onCoreError;
  return e;
}();

}  // namespace

bool NodeLoop::available() {
  // "0.3.65", "1.4.2": 0.3.65 has no pw_check_library_version().
  const char* version = pw_get_library_version();
  return version != nullptr && std::atoi(version) >= 1;
}

OSStatus NodeLoop::open(DispatchQueue& queue, std::function<void()> lost) {
  lost_ = std::move(lost);
  loop_ = pw_loop_new(nullptr);
  if (loop_ == nullptr) return kAudio_MemFullError;
  // Only what a filter's node needs: no configuration file, no data thread
  // (every node of the context runs on its loop), no D-Bus, the native
  // protocol and the client side of a node.
  context_ = pw_context_new(
      loop_,
      pw_properties_new(PW_KEY_CONFIG_NAME, "null", "log.level", "0", "context.num-data-loops",
                        "0", "support.dbus", "false", nullptr),
      0);
  if (context_ == nullptr) return kAudio_MemFullError;
  if (pw_context_add_spa_lib(context_, "support.*", "support/libspa-support") != 0)
    return kAudioHardwareIllegalOperationError;
  for (const char* module : {"libpipewire-module-protocol-native", "libpipewire-module-client-node"})
    if (pw_context_load_module(context_, module, nullptr, nullptr) == nullptr)
      return kAudioHardwareIllegalOperationError;
  const int fd = openServerSocket();
  if (fd < 0) return kAudioHardwareNotRunningError;
  core = pw_context_connect_fd(context_, fd, nullptr, 0);
  if (core == nullptr) {
    ::close(fd);
    return kAudioHardwareNotRunningError;
  }
  pw_core_add_listener(core, &coreListener_, &coreEvents, &lost_);

  // Each run handles what woke the loop and returns: the queue's thread
  // waits on the loop's descriptor between runs, beside its other work.
  // Entered and left around the run, so that an invoke from another thread
  // (which holds the lock) runs on that thread at once.
  runs_ = DispatchSourceRead::makeReadSource(pw_loop_get_fd(loop_), queue);
  runs_.setEventHandler([this] {
    std::lock_guard<std::mutex> hold(lock);
    pw_loop_enter(loop_);
    pw_loop_iterate(loop_, 0);
    pw_loop_leave(loop_);
  });
  return runs_.resume() ? kAudioHardwareNoError : kAudio_MemFullError;
}

void NodeLoop::close() {
  if (runs_.valid()) {
    runs_.cancel();
    runs_ = DispatchSourceRead();
  }
  std::lock_guard<std::mutex> hold(lock);
  if (core != nullptr) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core);
    core = nullptr;
  }
  if (context_ != nullptr) pw_context_destroy(context_);
  context_ = nullptr;
  if (loop_ != nullptr) pw_loop_destroy(loop_);
  loop_ = nullptr;
}

}  // namespace pwb
