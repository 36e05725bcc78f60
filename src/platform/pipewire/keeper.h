// SPDX-License-Identifier: MIT
// Internal to the tap side of the PipeWire backing: the capture of a started
// IO proc, kept going across losses of the server and captures that stop
// getting cycles. Meanwhile the IO block gets silent cycles at the stream's
// rate on the wall clock, so that what it writes keeps tracking time; a
// fresh capture with the same plan takes over once one can start.
#pragma once

#include <functional>
#include <memory>

#include "platform/pipewire/capture.h"

namespace pwb {

class Keeper;

// Starts the capture as startCapture() does, and keeps it going until
// stopKept(). Fails only when the first capture cannot start. Call without
// any loop lock. removed runs once, on the keeper's thread, when someone
// else removed the capture's node: the capture has then stopped for good and
// nothing more is delivered.
OSStatus startKept(CapturePlan plan, DispatchQueue queue,
                   std::shared_ptr<const AudioDeviceIOBlock> block, std::function<void()> removed,
                   std::shared_ptr<Keeper>* out);

// Stops the capture that runs, if any, once what it captured is written:
// off the capture queue it waits for the queue to write that, for at most
// half a second; on the capture queue it writes nothing more. Safe from any
// thread and more than once; it never waits for the keeper's thread.
void stopKept(const std::shared_ptr<Keeper>& keeper);

}  // namespace pwb
