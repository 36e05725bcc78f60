// SPDX-License-Identifier: MIT
// Internal to the simulated audio system: the one state behind its mutex,
// shared by the scripting calls (script.cc), the property answers
// (properties.cc), taps and devices (devices.cc) and IO delivery (io.cc).
//
// The state lives in one heap object that is never freed: the tool may call
// exit() while delivery threads still run, and a forked child inherits the
// whole script. No thread exists until AudioDeviceStart.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/sim.h"

struct AudioDeviceIOProc {
  AudioDeviceIOProc(AudioObjectID d, DispatchQueue q, AudioDeviceIOBlock b, uint64_t g)
      : device(d), queue(q), block(std::move(b)), generation(g) {}

  AudioObjectID device = 0;
  DispatchQueue queue;
  AudioDeviceIOBlock block;  // set once, read without the lock
  uint64_t generation = 0;   // of the script the proc was made under
  bool running = false;
  bool destroyed = false;
  uint64_t epoch = 0;  // counts starts, so a restart drops the old run's cycles
  std::thread delivery;
};


namespace sim {

struct Rule {
  std::string function;
  OSStatus status;
  AudioObjectPropertySelector selector;
  AudioObjectID object;
  bool hangs = false;  // the call never returns
};

struct SizeOverride {
  AudioObjectPropertySelector selector;
  uint32_t size;
  AudioObjectID object;
};

struct Tap {
  AudioObjectID id;
  CATapDescription description;
  AudioStreamBasicDescription format;
};

struct Listener {
  DispatchQueue queue;
  AudioObjectPropertyListenerBlock block;
};

struct Aggregate {
  AudioObjectID id;
  Value description;
  std::string uid;
  AudioStreamBasicDescription format;  // that of its first tap
  bool alive = true;
  std::vector<Listener> aliveListeners;
};

constexpr AudioObjectID kFirstMadeObject = 1000;

struct State {
  std::mutex mutex;
  std::condition_variable stopped;  // wakes delivery threads between cycles
  uint64_t generation = 1;          // bumped by reset()

  std::vector<Process> processes;
  std::optional<size_t> shrinkKeep;
  Device defaultDevice;
  AudioStreamBasicDescription tapFormat = defaultTapFormat();
  CyclePlan plan;
  std::vector<Rule> rules;
  std::vector<SizeOverride> sizes;
  std::vector<Call> calls;

  AudioObjectID nextObject = kFirstMadeObject;
  std::vector<Tap> taps;  // live ones
  std::vector<Aggregate> aggregates;
  std::vector<CATapDescription> createdTaps;
  std::vector<Value> createdAggregates;
  std::vector<AudioDeviceIOProc*> procs;  // never freed: queued cycles point at them
};

State& state();

using Lock = std::unique_lock<std::mutex>;

// Appends a call to the record and returns it.
Call& record(State& s, const char* function, AudioObjectID object,
             const AudioObjectPropertyAddress* address = nullptr);

// The newest rule for this call, or 0. A rule with a selector only matches
// the property calls.
OSStatus ruled(const State& s, const Call& call, bool hasAddress);

const Process* findProcess(const State& s, AudioObjectID object);
Tap* findTap(State& s, AudioObjectID object);
Aggregate* findAggregate(State& s, AudioObjectID object);
bool isDefaultDevice(const State& s, AudioObjectID object);
bool isDevice(State& s, AudioObjectID object);
bool isObject(State& s, AudioObjectID object);
// An object ID that names nothing yet.
AudioObjectID newObject(State& s);

// Records a call on an IO proc, applies the failure rules, and finds the
// proc, which must belong to device.
OSStatus procCall(State& s, const char* function, AudioObjectID device,
                  AudioDeviceIOProcID procID, AudioDeviceIOProc** proc);

// Ends a proc's delivery (io.cc). The delivery thread is joined unless this
// is that thread; the capture queue is never waited for.
void halt(State& s, Lock& lock, AudioDeviceIOProc* proc);

}  // namespace sim
