// SPDX-License-Identifier: MIT
// A capture node's own client of the server, whose loop the capture queue's
// thread runs. PipeWire 1.x runs the cycles of a node made without real-time
// processing on its context's loop: on this one, the capture queue takes
// each cycle itself and delivers it at once, so that one thread wakes a
// cycle, as pw-record's does, where a node on the data thread wakes that
// thread and then the capture queue. PipeWire 0.3.65 runs every node's
// cycles on a data thread; there the node stays on the main connection.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/core_audio.h"
#include "platform/dispatch.h"

namespace pwb {

class NodeLoop {
 public:
  // Whether the library runs such a node's cycles on its context's loop.
  static bool available();

  NodeLoop() = default;
  NodeLoop(const NodeLoop&) = delete;
  NodeLoop& operator=(const NodeLoop&) = delete;
  ~NodeLoop() { close(); }

  // Connects to the server the main connection reached and has queue run
  // the loop from now on. lost runs on the loop when the server drops the
  // client. kAudioHardwareNotRunningError when nothing answers,
  // kAudio_MemFullError when the system refuses what it needs.
  OSStatus open(DispatchQueue& queue, std::function<void()> lost);
  // Stops the runs of the loop, waiting for one under way, then
  // disconnects: the server removes whatever the client still had. Not
  // from a run of the loop.
  void close();

  pw_core* core = nullptr;
  // Held while the loop runs, and by anyone else who touches what lives on
  // it (the capture's node). Taken after the main loop's lock, never before.
  std::mutex lock;

 private:
  pw_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  spa_hook coreListener_{};
  DispatchSourceRead runs_;
  std::function<void()> lost_;
};

}  // namespace pwb
