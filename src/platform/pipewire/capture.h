// SPDX-License-Identifier: MIT
// Internal to the tap side of the PipeWire backing: the running capture of a
// capture device. It is a capture node of our own (a filter) that receives
// links from the playback streams the device's taps take, or from the node
// in the server that mixes them, and hands each IO cycle to the IO block on
// its queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio.h"
#include "platform/pipewire/connection.h"

namespace pwb {

// The playback one tap takes: every process's but those listed (exclusive),
// or only the listed ones'.
struct TapSelection {
  std::vector<int32_t> pids;
  bool exclusive = true;
};

struct CapturePlan {
  std::string name;      // node.description: the tap's name
  std::string nodeName;  // node.name, unique in the graph
  // A playback stream is taken when one of the device's taps takes it.
  std::vector<TapSelection> taps;
  // node.name of the sink whose clock the capture follows.
  std::optional<std::string> mainDevice;
  // The stream's rate: that of the device's first tap; 0, the graph's now.
  uint32_t rate = 0;
};

class Capture;
struct Alarm;
struct StreamClock;

// Connects our node, links what it takes and starts delivering cycles to
// block on queue, at *sampleTime (frames handed to the block so far, capture
// queue only), which each cycle moves on. Returns once the node is
// connected and linked, with the capture in *out; on failure nothing is
// left behind. alarm, if any, is rung when the capture fails, loses its connection or
// has its recording removed.
// Call without the loop lock. clock, if any, is where the stream stands in
// time across the captures that feed it in turn: once it has started, the
// capture's first cycle continues from where it stands, with silence up to
// that cycle's start.
OSStatus startCapture(const CapturePlan& plan, std::shared_ptr<uint64_t> sampleTime,
                      DispatchQueue queue, std::shared_ptr<const AudioDeviceIOBlock> block,
                      std::shared_ptr<Capture>* out, std::shared_ptr<Alarm> alarm,
                      std::shared_ptr<StreamClock> clock = nullptr);

// Stops delivering and removes our node and its links. Safe from any
// thread, the capture queue included, and more than once; it never waits for
// the capture queue.
void stopCapture(const std::shared_ptr<Capture>& capture);

}  // namespace pwb
