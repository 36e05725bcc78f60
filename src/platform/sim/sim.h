// SPDX-License-Identifier: MIT
// Scripting interface of the simulated audio system (the files beside it), for
// tests. The simulated system answers the calls of core_audio.h from the
// script below and records every call it receives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio.h"

namespace sim {

struct Process {
  AudioObjectID object = 0;
  int32_t pid = 0;
  std::optional<std::string> bundle;  // nullopt: 'pbid' succeeds with a null string
  uint32_t runningInput = 0;          // the 'piri' value
};

struct Device {
  AudioObjectID object = 0;
  std::optional<std::string> uid;  // nullopt: 'uid ' succeeds with a null string
};

// One received call, in the order received.
struct Call {
  std::string function;  // e.g. "AudioObjectGetPropertyData"
  // The object, tap or device the call names; for the create calls, the one
  // made (0 when the call failed).
  AudioObjectID object = 0;
  AudioObjectPropertyAddress address{};
  uint32_t qualifierSize = 0;
  std::vector<uint8_t> qualifier;
  uint32_t dataSize = 0;  // the size passed in, for the property calls
  // The IO proc the call names; for AudioDeviceCreateIOProcIDWithBlock, the
  // one made (null when the call failed).
  AudioDeviceIOProcID procID = nullptr;
};

// Makes a call fail with status. function names the call; selector and
// object narrow the rule (0: any). The newest matching rule wins.
void failWith(std::string function, OSStatus status,
              AudioObjectPropertySelector selector = 0, AudioObjectID object = 0);

// Makes a call never return, as one waiting on a server that does not
// answer; the rule is matched as failWith's are.
void hangIn(std::string function, AudioObjectPropertySelector selector = 0,
            AudioObjectID object = 0);

// Back to an empty system: no processes, no default output device, the
// default tap format, no cycles, no failures, no recorded calls. Objects
// made earlier are forgotten.
void reset();

// The process object list, in 'prs#' order. 'id2p' translates a PID to the
// first listed object with that PID, or to 0.
void setProcesses(std::vector<Process> processes);
// The next 'prs#' read returns only the first keep objects, while the size
// query before it still reports the full list.
void shrinkProcessListAfterSizeQuery(size_t keep);

// Makes AudioObjectGetPropertyDataSize report size for selector (on object,
// or on any object when 0) instead of the property's own size; reads are not
// affected.
void reportDataSize(AudioObjectPropertySelector selector, uint32_t size,
                    AudioObjectID object = 0);

// The default system output device ('sOut'); object 0 means there is none.
void setDefaultOutputDevice(Device device);

// The stream format that 'tfmt' reports for every tap made from now on.
// Default: 32-bit float, 2 channels, interleaved, 48000 Hz.
void setTapFormat(const AudioStreamBasicDescription& format);
AudioStreamBasicDescription defaultTapFormat();

// What a started device delivers: count cycles (for ever when negative), one
// every periodSeconds, each of frames frames in the tap format, silence
// unless fill writes into the list (it may also change the list's sizes).
// Cycles are handed to the IO block on its queue, in order. fill runs on the
// delivery thread; the list has room for at least 16 buffer records, and
// mData it repoints must stay valid until the block has run. An aggregate
// device delivers in the format of its first tap.
//
// With endDeviceAfter >= 0 the aggregate device ends after that many cycles,
// as one whose capture someone else removed: its IsAlive reads 0 and its
// listeners are called; no cycle follows.
struct CyclePlan {
  int64_t count = 0;
  double periodSeconds = 0.01;
  uint32_t frames = 480;
  std::function<void(uint64_t cycle, AudioBufferList* list)> fill;
  int64_t endDeviceAfter = -1;
};
void setCyclePlan(CyclePlan plan);

// What was made through the calls, in order of creation.
std::vector<CATapDescription> createdTaps();
std::vector<Value> createdAggregateDevices();
std::vector<Call> calls();
void clearCalls();

}  // namespace sim
