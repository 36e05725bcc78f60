// SPDX-License-Identifier: MIT
// The simulated audio system's state and the scripting calls of sim.h.
#include <unistd.h>

#include <utility>

#include "platform/sim/state.h"

namespace sim {

// Built on first use and never deleted, so a delivery thread that reset() has detached can still
// reach the state while the program exits.
State& state() {
  static State* s = new State;
  return *s;
}

// Callers hold the lock and fill in the remaining fields through the returned reference, before
// another call is recorded and can move the list's elements. A null address leaves the recorded
// one zeroed.
Call& record(State& s, const char* function, AudioObjectID object,
             const AudioObjectPropertyAddress* address) {
  Call call;
  call.function = function;
  call.object = object;
  if (address) call.address = *address;
  s.calls.push_back(std::move(call));
  return s.calls.back();
}

// The newest rule for this call, or 0. A rule with a selector only matches
// the property calls.
OSStatus ruled(const State& s, const Call& call, bool hasAddress) {
  // Walks from the newest rule to the oldest and stops at the first match. A matching rule whose
  // status is 0 also ends the search, so it can lift an older failure for a narrower case.
  for (auto rule = s.rules.rbegin(); rule != s.rules.rend(); ++rule) {
    if (rule->function != call.function) continue;
    // hasAddress tells a call without an address from one whose address is zero, since both are
    // recorded alike.
    if (rule->selector != 0 && (!hasAddress || rule->selector != call.address.mSelector))
      continue;
    if (rule->object != 0 && rule->object != call.object) continue;
    while (rule->hangs) pause();
    return rule->status;
  }
  return kAudioHardwareNoError;
}

// Object 0 is turned away first because a Process left at its defaults has that ID. The pointer
// leads into s.processes, so it goes stale once the list is replaced.
const Process* findProcess(const State& s, AudioObjectID object) {
  if (object == kAudioObjectUnknown) return nullptr;
  for (const Process& process : s.processes)
    if (process.object == object) return &process;
  return nullptr;
}

Tap* findTap(State& s, AudioObjectID object) {
  for (Tap& tap : s.taps)
    if (tap.id == object) return &tap;
  return nullptr;
}

Aggregate* findAggregate(State& s, AudioObjectID object) {
  for (Aggregate& aggregate : s.aggregates)
    if (aggregate.id == object) return &aggregate;
  return nullptr;
}

// An object of 0 means that no default device is set. Without the first test, ID 0 would then pass
// as an existing device.
bool isDefaultDevice(const State& s, AudioObjectID object) {
  return object != kAudioObjectUnknown && s.defaultDevice.object == object;
}

bool isDevice(State& s, AudioObjectID object) {
  return isDefaultDevice(s, object) || findAggregate(s, object) != nullptr;
}

bool isObject(State& s, AudioObjectID object) {
  return object == kAudioObjectSystemObject || findProcess(s, object) ||
         isDevice(s, object) || findTap(s, object);
}

// Steps over IDs that the script already uses: if the counter stands at 1000 and a scripted
// process has 1000, the result is 1001 and the counter moves on to 1002. Zero is skipped as well,
// should the counter wrap.
AudioObjectID newObject(State& s) {
  while (isObject(s, s.nextObject) || s.nextObject == kAudioObjectUnknown) ++s.nextObject;
  return s.nextObject++;
}

// Compares id with the known procs and reads fields only through the list's own pointers, so a
// stale id is not dereferenced. A proc marked destroyed counts as not found.
AudioDeviceIOProc* findProc(State& s, AudioDeviceIOProcID id) {
  if (id == nullptr) return nullptr;
  for (AudioDeviceIOProc* proc : s.procs)
    if (proc == id && !proc->destroyed) return proc;
  return nullptr;
}

// Records a call on an IO proc, applies the failure rules, and finds the
// proc, which must belong to device.
OSStatus procCall(State& s, const char* function, AudioObjectID device,
                  AudioDeviceIOProcID procID, AudioDeviceIOProc** proc) {
  Call& call = record(s, function, device);
  call.procID = procID;
  // These calls carry no property address, so a rule that names a selector never matches them.
  if (OSStatus status = ruled(s, call, false)) return status;
  if (!isDevice(s, device)) return kAudioHardwareBadObjectError;
  *proc = findProc(s, procID);
  // A proc that exists on another device gets the same error as an unknown one.
  if (!*proc || (*proc)->device != device) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}

void failWith(std::string function, OSStatus status, AudioObjectPropertySelector selector,
              AudioObjectID object) {
  State& s = state();
  Lock lock(s.mutex);
  s.rules.push_back(Rule{std::move(function), status, selector, object});
}

void hangIn(std::string function, AudioObjectPropertySelector selector, AudioObjectID object) {
  State& s = state();
  Lock lock(s.mutex);
  s.rules.push_back(Rule{std::move(function), kAudioHardwareNoError, selector, object, true});
}

void reset() {
  State& s = state();
  Lock lock(s.mutex);
  // Raised before the wake-up below, so that a thread leaving its wait finds the generation
  // changed.
  ++s.generation;
  // Running threads are let go, not joined: they see the new generation and
  // end on their own.
  for (AudioDeviceIOProc* proc : s.procs) {
    proc->running = false;
    proc->destroyed = true;
    // Detaching a thread that was never started would throw, hence the test.
    if (proc->delivery.joinable()) proc->delivery.detach();
  }
  s.stopped.notify_all();
  s.procs.clear();
  s.processes.clear();
  s.shrinkKeep.reset();
  s.defaultDevice = Device{};
  s.tapFormat = defaultTapFormat();
  s.plan = CyclePlan{};
  s.rules.clear();
  s.sizes.clear();
  s.calls.clear();
  // Numbering starts over, so an ID kept from before the reset may later name a different object.
  s.nextObject = kFirstMadeObject;
  s.taps.clear();
  s.aggregates.clear();
  s.createdTaps.clear();
  s.createdAggregates.clear();
}

void setProcesses(std::vector<Process> processes) {
  State& s = state();
  Lock lock(s.mutex);
  s.processes = std::move(processes);
}

void shrinkProcessListAfterSizeQuery(size_t keep) {
  State& s = state();
  Lock lock(s.mutex);
  // Stays pending until a list read consumes it or reset() clears it; a second call replaces the
  // first value.
  s.shrinkKeep = keep;
}

void reportDataSize(AudioObjectPropertySelector selector, uint32_t size, AudioObjectID object) {
  State& s = state();
  Lock lock(s.mutex);
  // Overrides pile up, with later ones taking precedence, and only reset() removes them.
  s.sizes.push_back(SizeOverride{selector, size, object});
}

void setDefaultOutputDevice(Device device) {
  State& s = state();
  Lock lock(s.mutex);
  s.defaultDevice = std::move(device);
}

void setTapFormat(const AudioStreamBasicDescription& format) {
  State& s = state();
  Lock lock(s.mutex);
  s.tapFormat = format;
}

AudioStreamBasicDescription defaultTapFormat() {
  AudioStreamBasicDescription format{};
  format.mSampleRate = 48000;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // Two interleaved channels of 32 bits make 2 * 4 = 8 bytes per frame, and a packet holds one
  // frame. A change to the channels or the sample width has to change both byte counts.
  format.mBytesPerPacket = 8;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 8;
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  return format;
}

void setCyclePlan(CyclePlan plan) {
  State& s = state();
  Lock lock(s.mutex);
  s.plan = std::move(plan);
}

std::vector<CATapDescription> createdTaps() {
  State& s = state();
  Lock lock(s.mutex);
  return s.createdTaps;
}

std::vector<Value> createdAggregateDevices() {
  State& s = state();
  Lock lock(s.mutex);
  return s.createdAggregates;
}

std::vector<Call> calls() {
  State& s = state();
  Lock lock(s.mutex);
  // Returns a copy made under the lock, so the caller can go through it while other threads keep
  // recording.
  return s.calls;
}

void clearCalls() {
  State& s = state();
  Lock lock(s.mutex);
  // Drops only the record; rules, overrides and objects stay in force.
  s.calls.clear();
}

}  // namespace sim
