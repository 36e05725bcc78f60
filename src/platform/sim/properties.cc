// SPDX-License-Identifier: MIT
// The simulated audio system's property answers: the system object,
// processes, the default output device, capture devices and taps.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/state.h"

namespace sim {
namespace {

// What a property holds. Strings are made into references only when read.
struct Property {
  OSStatus status = kAudioHardwareNoError;
  std::vector<uint8_t> bytes;       // a value, or the whole list
  bool isList = false;              // 'prs#': a list of object IDs
  bool isString = false;
  std::optional<std::string> text;  // isString: nullopt is a null reference
  // A string counts as the reference that the reader receives, not as its text, so a short and a
  // long bundle ID report the same size, and so does a null string.
  uint32_t size() const { return isString ? uint32_t(sizeof(CFStringRef)) : uint32_t(bytes.size()); }
};

// Copies the raw bytes of v, so T has to be trivially copyable. The type passed in fixes the
// reported size: an int32_t pid gives 4 bytes.
template <typename T>
Property valueProperty(const T& v) {
  Property p;
  p.bytes.resize(sizeof(T));
  std::memcpy(p.bytes.data(), &v, sizeof(T));
  return p;
}

// Keeps only the text. The CFStringRef is made in AudioObjectGetPropertyData, so a size query
// never creates a reference that somebody would have to release.
Property stringProperty(const std::optional<std::string>& text) {
  Property p;
  p.isString = true;
  p.text = text;
  return p;
}

Property failed(OSStatus status) {
  Property p;
  p.status = status;
  return p;
}

// Gives both public property calls their answer, so a size query and a read of the same property
// fail with the same status. Callers hold s.mutex. The order of the checks picks the status:
// object first, then scope and element, then the selector for that kind of object.
Property lookUp(State& s, AudioObjectID object, const AudioObjectPropertyAddress& address,
                uint32_t qualifierSize, const void* qualifier) {
  if (!isObject(s, object)) return failed(kAudioHardwareBadObjectError);
  // Every property here lives in the global scope, main element only.
  if (address.mScope != kAudioObjectPropertyScopeGlobal ||
      address.mElement != kAudioObjectPropertyElementMain)
    return failed(kAudioHardwareUnknownPropertyError);
  AudioObjectPropertySelector selector = address.mSelector;

  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyProcessObjectList) {
      Property p;
      p.isList = true;
      // IDs are appended in script order, 4 bytes each, so two processes give 8 bytes. With no
      // processes the list is empty and the call still succeeds.
      for (const Process& process : s.processes) {
        const auto* b = reinterpret_cast<const uint8_t*>(&process.object);
        p.bytes.insert(p.bytes.end(), b, b + sizeof(AudioObjectID));
      }
      return p;
    }
    if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
      // The size has to match exactly, and it is checked before the copy below, which reads four
      // bytes whatever the caller passed.
      if (qualifier == nullptr || qualifierSize != sizeof(int32_t))
        return failed(kAudio_ParamError);
      int32_t pid;
      std::memcpy(&pid, qualifier, sizeof pid);
      AudioObjectID found = kAudioObjectUnknown;
      for (const Process& process : s.processes) {
        if (process.pid == pid) {
          // The first process with this PID wins. When none matches, the read succeeds and yields
          // kAudioObjectUnknown rather than an error.
          found = process.object;
          break;
        }
      }
      return valueProperty(found);
    }
    if (selector == kAudioHardwarePropertyDefaultSystemOutputDevice)
      return valueProperty(s.defaultDevice.object);
    return failed(kAudioHardwareUnknownPropertyError);
  }
  // Each branch from here on returns, so an ID that is scripted both as a process and as a device
  // answers only as a process.
  if (const Process* process = findProcess(s, object)) {
    if (selector == kAudioProcessPropertyIsRunningInput) return valueProperty(process->runningInput);
    if (selector == kAudioProcessPropertyPID) return valueProperty(process->pid);
    if (selector == kAudioProcessPropertyBundleID) return stringProperty(process->bundle);
    return failed(kAudioHardwareUnknownPropertyError);
  }
  if (isDefaultDevice(s, object)) {
    if (selector == kAudioDevicePropertyDeviceUID) return stringProperty(s.defaultDevice.uid);
    return failed(kAudioHardwareUnknownPropertyError);
  }
  if (Aggregate* aggregate = findAggregate(s, object)) {
    if (selector == kAudioDevicePropertyDeviceUID) return stringProperty(aggregate->uid);
    // Widened to uint32_t so that the property is four bytes long, not the one byte of a bool.
    if (selector == kAudioDevicePropertyDeviceIsAlive)
      return valueProperty(uint32_t(aggregate->alive ? 1 : 0));
    return failed(kAudioHardwareUnknownPropertyError);
  }
  if (Tap* tap = findTap(s, object)) {
    // This is the format stored in the tap itself, so s.tapFormat is not consulted here.
    if (selector == kAudioTapPropertyFormat) return valueProperty(tap->format);
    return failed(kAudioHardwareUnknownPropertyError);
  }
  return failed(kAudioHardwareUnknownPropertyError);
}

}  // namespace
}  // namespace sim

using sim::Lock;
using sim::State;

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        uint32_t qualifierSize, const void* qualifier,
                                        uint32_t* outDataSize) {
  State& s = sim::state();
  Lock lock(s.mutex);
  // The call is recorded before any check, so refused calls show up in calls() too. The reference
  // points into s.calls and is good only until the next call is recorded.
  sim::Call& call = sim::record(s, "AudioObjectGetPropertyDataSize", object, address);
  call.qualifierSize = qualifierSize;
  if (qualifier && qualifierSize) {
    const auto* b = static_cast<const uint8_t*>(qualifier);
    call.qualifier.assign(b, b + qualifierSize);
  }
  // Scripted failures come before the argument checks, so a matching rule wins even when address
  // or outDataSize is null.
  if (OSStatus status = sim::ruled(s, call, address != nullptr)) return status;
  if (!address || !outDataSize) return kAudio_ParamError;
  sim::Property property = sim::lookUp(s, object, *address, qualifierSize, qualifier);
  if (property.status != kAudioHardwareNoError) return property.status;
  *outDataSize = property.size();
  // The loop runs to the end, so the last matching override wins: after 4 and then 400 for one
  // selector, 400 is reported. An override applies only once the lookup has succeeded.
  for (const sim::SizeOverride& size : s.sizes) {
    if (size.selector == address->mSelector && (size.object == 0 || size.object == object))
      *outDataSize = size.size;
  }
  return kAudioHardwareNoError;
}

// *ioDataSize carries the room in and the number of bytes written out. Every failing path returns
// before changing it, which the tests check.
OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                    const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier,
                                    uint32_t* ioDataSize, void* outData) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioObjectGetPropertyData", object, address);
  call.qualifierSize = qualifierSize;
  if (qualifier && qualifierSize) {
    const auto* b = static_cast<const uint8_t*>(qualifier);
    call.qualifier.assign(b, b + qualifierSize);
  }
  // Noted now because a successful read overwrites *ioDataSize with the written size.
  if (ioDataSize) call.dataSize = *ioDataSize;
  if (OSStatus status = sim::ruled(s, call, address != nullptr)) return status;
  if (!address || !ioDataSize || !outData) return kAudio_ParamError;
  sim::Property property = sim::lookUp(s, object, *address, qualifierSize, qualifier);
  if (property.status != kAudioHardwareNoError) return property.status;
  // A value given too little room fails; more room than needed gets only
  // the value's bytes. A list gets the whole objects that fit, as Core
  // Audio's array properties do.
  if (!property.isList && *ioDataSize < property.size()) return kAudioHardwareBadPropertySizeError;
  if (property.isString) {
    // Each read creates a new string, which the reader has to release. Missing text gives a null
    // reference with a success status.
    CFStringRef string = property.text ? CFStringCreateWithUTF8(*property.text) : nullptr;
    std::memcpy(outData, &string, sizeof string);
    *ioDataSize = sizeof string;
    return kAudioHardwareNoError;
  }
  if (property.isList) {
    // The division drops a partial object: two processes and room for 6 bytes give min(8, 6) / 4 =
    // 1 object, so 4 bytes are written.
    size_t keep = std::min(property.bytes.size(), size_t(*ioDataSize)) / sizeof(AudioObjectID);
    // Used up by the first list read that gets this far; a read that fails earlier leaves it
    // pending. The min means it can shorten the list but never lengthen it.
    if (s.shrinkKeep) {
      keep = std::min(keep, *s.shrinkKeep);
      s.shrinkKeep.reset();
    }
    property.bytes.resize(keep * sizeof(AudioObjectID));
  }
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!property.bytes.empty()) std::memcpy(outData, property.bytes.data(), property.bytes.size());
  *ioDataSize = uint32_t(property.bytes.size());
  return kAudioHardwareNoError;
}
