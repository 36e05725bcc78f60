// SPDX-License-Identifier: MIT
// The simulated audio system's process taps and capture (aggregate) devices,
// with the checks a description must pass.
#include <initializer_list>
#include <string_view>

#include "platform/sim/state.h"

namespace sim {
namespace {

// The aggregate description's checks: the keys the tool's devices are made
// with, of the right kinds, and taps that exist. Unknown keys are refused so
// that a misspelt key shows up as a failure rather than a silent default.
bool onlyKeys(const Value& dictionary, std::initializer_list<std::string_view> keys) {
  const Value::Dictionary& entries = dictionary.dictionary();
  for (size_t i = 0; i < entries.size(); ++i) {
    bool known = false;
    for (std::string_view key : keys) known = known || entries[i].key == key;
    if (!known) return false;
    // find() returns the first match, so a repeated key would hide its second value; comparing
    // with the entries before it refuses that.
    for (size_t j = 0; j < i; ++j)
      if (entries[j].key == entries[i].key) return false;
  }
  return true;
}

bool hasString(const Value& dictionary, const char* key) {
  const Value* v = dictionary.find(key);
  return v && v->isString();
}

bool hasBoolean(const Value& dictionary, const char* key) {
  const Value* v = dictionary.find(key);
  return v && v->isBoolean();
}

// The first tap of a valid description, or null when it is not valid.
const Tap* checkAggregate(State& s, const Value& d) {
  // onlyKeys reads the entries without checking the kind, so this test has to come first.
  if (!d.isDictionary()) return nullptr;
  if (!onlyKeys(d, {kAudioAggregateDeviceNameKey, kAudioAggregateDeviceUIDKey,
                    kAudioAggregateDeviceIsPrivateKey, kAudioAggregateDeviceIsStackedKey,
                    kAudioAggregateDeviceTapAutoStartKey, kAudioAggregateDeviceTapListKey,
                    kAudioAggregateDeviceMainSubDeviceKey,
                    kAudioAggregateDeviceSubDeviceListKey}))
    return nullptr;
  if (!hasString(d, kAudioAggregateDeviceNameKey) || !hasString(d, kAudioAggregateDeviceUIDKey) ||
      !hasBoolean(d, kAudioAggregateDeviceIsPrivateKey) ||
      !hasBoolean(d, kAudioAggregateDeviceIsStackedKey) ||
      !hasBoolean(d, kAudioAggregateDeviceTapAutoStartKey))
    return nullptr;
  // A device UID names one device.
  const std::string& uid = d.find(kAudioAggregateDeviceUIDKey)->string();
  for (const Aggregate& other : s.aggregates)
    if (other.uid == uid) return nullptr;

  const Value* taps = d.find(kAudioAggregateDeviceTapListKey);
  // An empty list is refused because the device takes its format from the first tap.
  if (!taps || !taps->isArray() || taps->array().empty()) return nullptr;
  const Tap* first = nullptr;
  for (const Value& entry : taps->array()) {
    if (!entry.isDictionary() || !onlyKeys(entry, {kAudioSubTapUIDKey, kAudioSubTapDriftCompensationKey}))
      return nullptr;
    if (!hasString(entry, kAudioSubTapUIDKey)) return nullptr;
    const Value* drift = entry.find(kAudioSubTapDriftCompensationKey);
    if (drift && !drift->isBoolean()) return nullptr;
    const std::string& tapUID = entry.find(kAudioSubTapUIDKey)->string();
    const Tap* named = nullptr;
    // Names are matched as exact text against UUIDString(), which writes upper case, so a
    // lower-case spelling of the same UUID finds no tap.
    for (const Tap& tap : s.taps)
      if (tap.description.UUID().UUIDString() == tapUID) named = &tap;
    if (!named) return nullptr;
    // The loop goes on after the first tap, so one bad entry later in the list still refuses the
    // whole description.
    if (!first) first = named;
  }

  const Value* main = d.find(kAudioAggregateDeviceMainSubDeviceKey);
  const Value* subdevices = d.find(kAudioAggregateDeviceSubDeviceListKey);
  // The main sub-device and the sub-device list come together or not at all.
  if ((main == nullptr) != (subdevices == nullptr)) return nullptr;
  if (main) {
    if (!main->isString() || !subdevices->isArray()) return nullptr;
    // The main sub-device is one of the sub-devices.
    bool listed = false;
    for (const Value& entry : subdevices->array()) {
      if (!entry.isDictionary() || !onlyKeys(entry, {kAudioSubDeviceUIDKey}) ||
          !hasString(entry, kAudioSubDeviceUIDKey))
        return nullptr;
      listed = listed || entry.find(kAudioSubDeviceUIDKey)->string() == main->string();
    }
    if (!listed) return nullptr;
  }
  // Points into s.taps, so it is good while the caller holds the lock and leaves the taps alone.
  return first;
}

}  // namespace
}  // namespace sim

using sim::Lock;
using sim::State;

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description,
                                       AudioObjectID* outTapID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  // The call is recorded before anything can refuse it, so failed calls are on record too. A
  // nonzero status from ruled() ends the call ahead of the argument checks.
  sim::Call& call = sim::record(s, "AudioHardwareCreateProcessTap", kAudioObjectUnknown);
  if (OSStatus status = sim::ruled(s, call, false)) return status;
  if (!outTapID) return kAudio_ParamError;
  AudioObjectID id = sim::newObject(s);
  // The tap takes s.tapFormat as it is at this moment; devices made from it later copy the format
  // from the tap.
  s.taps.push_back(sim::Tap{id, description, s.tapFormat});
  s.createdTaps.push_back(description);
  // The ID did not exist when the call was recorded, so it is filled in here.
  call.object = id;
  *outTapID = id;
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioHardwareDestroyProcessTap", tapID);
  if (OSStatus status = sim::ruled(s, call, false)) return status;
  for (auto tap = s.taps.begin(); tap != s.taps.end(); ++tap) {
    if (tap->id == tapID) {
      // Erasing invalidates the iterator, so the loop ends here. Aggregate devices made with the
      // tap are left in place, with their own copy of the format.
      s.taps.erase(tap);
      return kAudioHardwareNoError;
    }
  }
  return kAudioHardwareBadObjectError;
}

OSStatus AudioHardwareCreateAggregateDevice(const Value& description,
                                            AudioObjectID* outDeviceID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioHardwareCreateAggregateDevice", kAudioObjectUnknown);
  if (OSStatus status = sim::ruled(s, call, false)) return status;
  if (!outDeviceID) return kAudio_ParamError;
  const sim::Tap* first = sim::checkAggregate(s, description);
  if (!first) return kAudioHardwareIllegalOperationError;
  AudioStreamBasicDescription format = first->format;
  AudioObjectID id = sim::newObject(s);
  sim::Aggregate aggregate;
  aggregate.id = id;
  aggregate.description = description;
  // checkAggregate has made sure that the key is there and holds a string, so find() cannot return
  // null.
  aggregate.uid = description.find(kAudioAggregateDeviceUIDKey)->string();
  aggregate.format = format;
  s.aggregates.push_back(std::move(aggregate));
  s.createdAggregates.push_back(description);
  call.object = id;
  *outDeviceID = id;
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioHardwareDestroyAggregateDevice", deviceID);
  if (OSStatus status = sim::ruled(s, call, false)) return status;
  auto found = s.aggregates.begin();
  while (found != s.aggregates.end() && found->id != deviceID) ++found;
  if (found == s.aggregates.end()) return kAudioHardwareBadObjectError;
  // The device leaves the list before its procs are halted, because halt may release the lock
  // while it joins a delivery thread and other calls can then run.
  s.aggregates.erase(found);
  // Its IO procs go with it.
  for (AudioDeviceIOProc* proc : std::vector<AudioDeviceIOProc*>(s.procs)) {
    // The loop walks a copy of s.procs because a proc may be added while halt has the lock
    // released. Procs destroyed earlier were halted then.
    if (proc->device != deviceID || proc->destroyed) continue;
    // Set before halt, so a queued cycle that checks live() once the lock is free returns without
    // calling the block.
    proc->destroyed = true;
    sim::halt(s, lock, proc);
  }
  return kAudioHardwareNoError;
}
