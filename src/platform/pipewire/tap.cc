// SPDX-License-Identifier: MIT
// The PipeWire backing of core_audio.h, tap side: process taps and capture
// (aggregate) devices as records of this process, and IO procs whose start
// makes a capture (capture.cc).
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core_audio.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/capture.h"
#include "platform/pipewire/graph.h"
#include "platform/pipewire/processes.h"
#include "platform/pipewire/keeper.h"

struct AudioDeviceIOProc {
  AudioDeviceIOProc(AudioObjectID d, DispatchQueue q, AudioDeviceIOBlock b)
      : device(d),
        queue(std::move(q)),
        block(std::make_shared<const AudioDeviceIOBlock>(std::move(b))) {}

  const AudioObjectID device;
  const DispatchQueue queue;
  const std::shared_ptr<const AudioDeviceIOBlock> block;
  // Registry locked.
  std::shared_ptr<pwb::Keeper> capture;
  bool starting = false;
  uint64_t stops = 0;  // a start that overlapped a stop gives its capture up
};

namespace pwb {
namespace {

struct TapRecord {
  std::string uuid;  // UUIDString(), as capture device descriptions name it
  std::string name;
  TapSelection selection;
  // The graph's rate when the tap was made: its format, and the rate its
  // captures run at, so that the two always agree.
  uint32_t rate = 0;
};

struct Listener {
  DispatchQueue queue;
  std::shared_ptr<const AudioObjectPropertyListenerBlock> block;
};

struct DeviceRecord {
  std::string uid;
  std::string name;
  std::vector<AudioObjectID> taps;
  std::optional<std::string> mainDevice;
  uint32_t streams = 0;  // captures made so far, for unique node names
  // False once someone else removed a capture of the device (see ended).
  bool alive = true;
  std::vector<Listener> aliveListeners;
};

// Everything the calls made. A leaf lock: nothing else is locked or waited
// for while it is held.
struct Registry {
  std::mutex lock;
  std::map<AudioObjectID, TapRecord> taps;
  std::map<AudioObjectID, DeviceRecord> devices;
  std::map<AudioDeviceIOProcID, std::shared_ptr<AudioDeviceIOProc>> procs;
};

Registry& registry() {
  static Registry* r = new Registry;  // leaked on purpose: exit() may come any time
  return *r;
}

const Value* stringAt(const Value& d, const char* key) {
  const Value* v = d.find(key);
  return v && v->isString() ? v : nullptr;
}

bool booleanAt(const Value& d, const char* key) {
  const Value* v = d.find(key);
  return v && v->isBoolean();
}

// An array of at least one dictionary, each with a "uid" string.
bool listOfUIDs(const Value* list, std::vector<std::string>* uids) {
  if (list == nullptr || !list->isArray() || list->array().empty()) return false;
  for (const Value& entry : list->array()) {
    if (!entry.isDictionary()) return false;
    const Value* uid = stringAt(entry, kAudioSubTapUIDKey);
    if (uid == nullptr) return false;
    if (uids) uids->push_back(uid->string());
  }
  return true;
}

// A malformed description (a key missing or of the wrong type) is
// kAudio_ParamError; a well-formed one that names no tap of ours, or a UID
// already in use, is kAudioHardwareIllegalOperationError.
OSStatus parseDescription(const Value& d, DeviceRecord* device, std::vector<std::string>* tapUIDs) {
  if (!d.isDictionary()) return kAudio_ParamError;
  const Value* name = stringAt(d, kAudioAggregateDeviceNameKey);
  const Value* uid = stringAt(d, kAudioAggregateDeviceUIDKey);
  if (!name || !uid) return kAudio_ParamError;
  for (const char* key : {kAudioAggregateDeviceIsPrivateKey, kAudioAggregateDeviceIsStackedKey,
                          kAudioAggregateDeviceTapAutoStartKey})
    if (!booleanAt(d, key)) return kAudio_ParamError;
  const Value* taps = d.find(kAudioAggregateDeviceTapListKey);
  if (!listOfUIDs(taps, tapUIDs)) return kAudio_ParamError;
  for (const Value& tap : taps->array()) {
    const Value* drift = tap.find(kAudioSubTapDriftCompensationKey);
    if (drift && !drift->isBoolean()) return kAudio_ParamError;
  }
  const Value* main = d.find(kAudioAggregateDeviceMainSubDeviceKey);
  const Value* subdevices = d.find(kAudioAggregateDeviceSubDeviceListKey);
  if ((main == nullptr) != (subdevices == nullptr)) return kAudio_ParamError;
  if (main) {
    if (!main->isString() || !listOfUIDs(subdevices, nullptr)) return kAudio_ParamError;
    device->mainDevice = main->string();
  }
  device->name = name->string();
  device->uid = uid->string();
  return kAudioHardwareNoError;
}

}  // namespace

OSStatus tapObjectGetPropertyDataSize(AudioObjectID object,
                                      const AudioObjectPropertyAddress* address,
                                      uint32_t* outDataSize) {
  if (address == nullptr || outDataSize == nullptr) return kAudio_ParamError;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.taps.count(object)) {
    if (address->mSelector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
    *outDataSize = sizeof(AudioStreamBasicDescription);
    return kAudioHardwareNoError;
  }
  if (r.devices.count(object)) {
    if (address->mSelector == kAudioDevicePropertyDeviceIsAlive) {
      *outDataSize = sizeof(uint32_t);
      return kAudioHardwareNoError;
    }
    if (address->mSelector != kAudioDevicePropertyDeviceUID)
      return kAudioHardwareUnknownPropertyError;
    *outDataSize = sizeof(CFStringRef);
    return kAudioHardwareNoError;
  }
  return kAudioHardwareBadObjectError;
}

OSStatus tapObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                  uint32_t* ioDataSize, void* outData) {
  if (address == nullptr || ioDataSize == nullptr || outData == nullptr) return kAudio_ParamError;
  Registry& r = registry();
  std::unique_lock<std::mutex> hold(r.lock);
  if (auto device = r.devices.find(object); device != r.devices.end()) {
    if (address->mSelector == kAudioDevicePropertyDeviceIsAlive) {
      if (*ioDataSize < sizeof(uint32_t)) return kAudioHardwareBadPropertySizeError;
      uint32_t alive = device->second.alive ? 1 : 0;
      std::memcpy(outData, &alive, sizeof alive);
      *ioDataSize = sizeof alive;
      return kAudioHardwareNoError;
    }
    if (address->mSelector != kAudioDevicePropertyDeviceUID)
      return kAudioHardwareUnknownPropertyError;
    if (*ioDataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
    CFStringRef uid = CFStringCreateWithUTF8(device->second.uid);
    std::memcpy(outData, &uid, sizeof uid);
    *ioDataSize = sizeof uid;
    return kAudioHardwareNoError;
  }
  auto tap = r.taps.find(object);
  if (tap == r.taps.end()) return kAudioHardwareBadObjectError;
  uint32_t rate = tap->second.rate;
  hold.unlock();

  if (address->mSelector != kAudioTapPropertyFormat) return kAudioHardwareUnknownPropertyError;
  if (*ioDataSize < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;

  AudioStreamBasicDescription format{};
  format.mSampleRate = rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 2 * sizeof(float);
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 2 * sizeof(float);
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  std::memcpy(outData, &format, sizeof format);
  *ioDataSize = sizeof format;
  return kAudioHardwareNoError;
}

namespace {

// Someone else removed a capture of device (a user's kill in a mixer,
// pw-cli destroy): as pw-record and parec end when their stream is killed,
// the device ends, and its owner hears of it through IsAlive.
void ended(AudioObjectID device) {
  std::vector<Listener> listeners;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.devices.find(device);
    if (it == r.devices.end() || !it->second.alive) return;
    it->second.alive = false;
    listeners = it->second.aliveListeners;
  }
  for (Listener& listener : listeners) {
    listener.queue.async([block = listener.block] {
      const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceIsAlive,
                                               kAudioObjectPropertyScopeGlobal,
                                               kAudioObjectPropertyElementMain};
      (*block)(1, &address);
    });
  }
}

}  // namespace
}  // namespace pwb

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress* address,
                                             DispatchQueue queue,
                                             AudioObjectPropertyListenerBlock listener) {
  if (address == nullptr || !queue.valid() || !listener) return kAudio_ParamError;
  pwb::Registry& r = pwb::registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto device = r.devices.find(object);
  if (device == r.devices.end()) return kAudioHardwareBadObjectError;
  if (address->mSelector != kAudioDevicePropertyDeviceIsAlive)
    return kAudioHardwareUnknownPropertyError;
  device->second.aliveListeners.push_back(
      {std::move(queue),
       std::make_shared<const AudioObjectPropertyListenerBlock>(std::move(listener))});
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description,
                                       AudioObjectID* outTapID) {
  if (outTapID == nullptr) return kAudio_ParamError;
  // A tap here is a stereo mix that leaves every stream playing as it was:
  // PipeWire gives us no way to silence another client's stream for its
  // user alone, so a muting tap is refused rather than quietly not muting.
  if (!description.isStereo() || description.muteBehavior() != CATapUnmuted)
    return kAudioHardwareIllegalOperationError;
  OSStatus why = kAudioHardwareNoError;
  const std::shared_ptr<pwb::Connection> c = pwb::connection(&why);
  if (c == nullptr) return why;

  pwb::TapRecord tap;
  tap.uuid = description.UUID().UUIDString();
  tap.name = description.name();
  tap.selection.exclusive = description.isExclusive();
  OSStatus status = kAudioHardwareNoError;
  pw_thread_loop_lock(c->loop);
  for (AudioObjectID process : description.processes()) {
    std::optional<int32_t> pid = pwb::processPid(process);
    if (!pid) {
      status = kAudioHardwareBadObjectError;
      break;
    }
    tap.selection.pids.push_back(*pid);
  }
  if (status == kAudioHardwareNoError) tap.rate = pwb::graphRate(c.get());
  pw_thread_loop_unlock(c->loop);
  if (status != kAudioHardwareNoError) return status;

  pwb::Registry& r = pwb::registry();
  std::lock_guard<std::mutex> hold(r.lock);
  for (const auto& [id, other] : r.taps)
    if (other.uuid == tap.uuid) return kAudioHardwareIllegalOperationError;
  AudioObjectID id = pwb::allocateObjectID();
  r.taps[id] = std::move(tap);
  *outTapID = id;
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  // A capture that runs keeps what it took from the tap when it started.
  pwb::Registry& r = pwb::registry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.taps.erase(tapID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus AudioHardwareCreateAggregateDevice(const Value& description, AudioObjectID* outDeviceID) {
  if (outDeviceID == nullptr) return kAudio_ParamError;
  pwb::DeviceRecord device;
  std::vector<std::string> tapUIDs;
  OSStatus status = pwb::parseDescription(description, &device, &tapUIDs);
  if (status != kAudioHardwareNoError) return status;
  OSStatus why = kAudioHardwareNoError;
  if (pwb::connection(&why) == nullptr) return why;

  pwb::Registry& r = pwb::registry();
  std::lock_guard<std::mutex> hold(r.lock);
  for (const std::string& uid : tapUIDs) {
    AudioObjectID found = kAudioObjectUnknown;
    for (const auto& [id, tap] : r.taps)
      if (tap.uuid == uid) found = id;
    if (found == kAudioObjectUnknown) return kAudioHardwareIllegalOperationError;
    device.taps.push_back(found);
  }
  for (const auto& [id, other] : r.devices)
    if (other.uid == device.uid) return kAudioHardwareIllegalOperationError;
  // "private" is accepted either way: the capture is a stream node of this
  // process, never a device another application could open.
  AudioObjectID id = pwb::allocateObjectID();
  r.devices[id] = std::move(device);
  *outDeviceID = id;
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  std::vector<std::shared_ptr<pwb::Keeper>> running;
  {
    pwb::Registry& r = pwb::registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (!r.devices.erase(deviceID)) return kAudioHardwareBadObjectError;
    for (auto it = r.procs.begin(); it != r.procs.end();) {
      if (it->second->device != deviceID) {
        ++it;
        continue;
      }
      it->second->stops++;
      running.push_back(std::move(it->second->capture));
      it = r.procs.erase(it);
    }
  }
  for (auto& capture : running) pwb::stopKept(capture);
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID, AudioObjectID device,
                                            DispatchQueue queue, AudioDeviceIOBlock block) {
  if (outIOProcID == nullptr || !queue.valid() || !block) return kAudio_ParamError;
  pwb::Registry& r = pwb::registry();
  std::lock_guard<std::mutex> hold(r.lock);
  if (!r.devices.count(device)) return kAudioHardwareBadObjectError;
  auto proc = std::make_shared<AudioDeviceIOProc>(device, std::move(queue), std::move(block));
  *outIOProcID = proc.get();
  r.procs[proc.get()] = std::move(proc);
  return kAudioHardwareNoError;
}

namespace {

// The registered proc of device, or a status saying what is wrong. Registry
// locked.
OSStatus findProc(pwb::Registry& r, AudioObjectID device, AudioDeviceIOProcID procID,
                  std::shared_ptr<AudioDeviceIOProc>* proc) {
  if (!r.devices.count(device)) return kAudioHardwareBadObjectError;
  auto it = r.procs.find(procID);
  if (it == r.procs.end() || it->second->device != device) return kAudio_ParamError;
  *proc = it->second;
  return kAudioHardwareNoError;
}

}  // namespace

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  pwb::Registry& r = pwb::registry();
  std::shared_ptr<AudioDeviceIOProc> proc;
  pwb::CapturePlan plan;
  uint64_t stops;
  {
    std::lock_guard<std::mutex> hold(r.lock);
    OSStatus status = findProc(r, device, procID, &proc);
    if (status != kAudioHardwareNoError) return status;
    if (proc->capture || proc->starting) return kAudioHardwareNoError;  // already running
    pwb::DeviceRecord& d = r.devices[device];
    for (AudioObjectID tapID : d.taps) {
      auto tap = r.taps.find(tapID);
      if (tap == r.taps.end()) continue;  // destroyed since: it takes nothing
      plan.taps.push_back(tap->second.selection);
      if (plan.name.empty()) plan.name = tap->second.name;
      if (plan.rate == 0) plan.rate = tap->second.rate;
    }
    if (plan.name.empty()) plan.name = d.name;
    plan.nodeName = "vep-capture-" + d.uid + "-" + std::to_string(++d.streams);
    plan.mainDevice = d.mainDevice;
    proc->starting = true;
    stops = proc->stops;
  }

  std::shared_ptr<pwb::Keeper> capture;
  OSStatus status = pwb::startKept(
      plan, proc->queue, proc->block, [device] { pwb::ended(device); }, &capture);

  std::unique_lock<std::mutex> hold(r.lock);
  proc->starting = false;
  if (status != kAudioHardwareNoError) return status;
  if (proc->stops != stops) {
    // Stopped or destroyed while it started: as if stopped right after.
    hold.unlock();
    pwb::stopKept(capture);
    return kAudioHardwareNoError;
  }
  proc->capture = std::move(capture);
  return kAudioHardwareNoError;
}

namespace {

// Stops a proc's capture, and with forget also unregisters the proc. The
// capture is taken out under the registry lock and stopped after it.
OSStatus stopProc(AudioObjectID device, AudioDeviceIOProcID procID, bool forget) {
  std::shared_ptr<pwb::Keeper> capture;
  {
    pwb::Registry& r = pwb::registry();
    std::lock_guard<std::mutex> hold(r.lock);
    std::shared_ptr<AudioDeviceIOProc> proc;
    OSStatus status = findProc(r, device, procID, &proc);
    if (status != kAudioHardwareNoError) return status;
    proc->stops++;
    capture = std::move(proc->capture);
    if (forget) r.procs.erase(procID);
  }
  pwb::stopKept(capture);
  return kAudioHardwareNoError;
}

}  // namespace

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  return stopProc(device, procID, false);
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  return stopProc(device, procID, true);
}
