// SPDX-License-Identifier: MIT
// The PipeWire backing of core_audio.h, property side: the system object,
// process objects and sink devices, answered from the registry mirror.
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "platform/pipewire/bundle.h"
#include "platform/pipewire/connection.h"
#include "platform/pipewire/graph.h"
#include "platform/pipewire/processes.h"

namespace pwb {
namespace {

enum class Kind { System, Process, Device, Other };

// What a property read yields: fixed bytes, a list of objects, or text that
// becomes a retained string only when the value is read.
struct Answer {
  OSStatus status = kAudioHardwareNoError;
  std::vector<uint8_t> bytes;
  bool isList = false;
  std::optional<std::string> text;

  uint32_t size() const { return text ? uint32_t(sizeof(CFStringRef)) : uint32_t(bytes.size()); }
};

template <typename T>
Answer value(T v) {
  Answer a;
  a.bytes.resize(sizeof v);
  std::memcpy(a.bytes.data(), &v, sizeof v);
  return a;
}

Answer failure(OSStatus status) {
  Answer a;
  a.status = status;
  return a;
}

// Process objects of the processes that have a client now, in order of
// first appearance (object IDs only grow).
std::vector<AudioObjectID> processList(Connection* s) {
  std::set<AudioObjectID> objects;
  for (auto& [id, g] : s->globals) {
    if (g.type != PW_TYPE_INTERFACE_Client) continue;
    if (auto pid = clientPid(g)) objects.insert(noteProcess(*pid));
  }
  return {objects.begin(), objects.end()};
}

bool hasClient(Connection* s, int32_t pid) {
  for (auto& [id, g] : s->globals) {
    if (g.type == PW_TYPE_INTERFACE_Client && clientPid(g) == pid) return true;
  }
  return false;
}

// Input runs while one of the process's capture streams is running and is
// fed by an audio source. A sink's monitor or another stream's output is
// not microphone use.
bool runsInput(Connection* s, int32_t pid) {
  for (auto& [id, node] : s->globals) {
    if (node.type != PW_TYPE_INTERFACE_Node) continue;
    if (!is(node.prop(PW_KEY_MEDIA_CLASS), "Stream/Input/Audio")) continue;
    if (node.state != PW_NODE_STATE_RUNNING) continue;
    if (nodePid(s->globals, node) != pid) continue;
    if (fedBy(s->globals, id, [](const Global& source) {
          return startsWith(source.prop(PW_KEY_MEDIA_CLASS), "Audio/Source");
        }))
      return true;
  }
  return false;
}

// The bundle rule (bundle.h) on what /proc and the process's clients say.
// A process that runs PipeWire's own binary speaks for clients that stated
// no valid PID of their own: its clients' binary, not its own name, is told.
std::string bundleOf(Connection* s, int32_t pid) {
  BundleFacts facts;
  if (!runsPipeWire(pid)) readProcFacts(pid, facts);
  for (auto& [id, g] : s->globals) {
    if (g.type != PW_TYPE_INTERFACE_Client || clientPid(g) != pid) continue;
    const std::string* portal = g.prop("pipewire.access.portal.app_id");
    if (portal && !portal->empty() && facts.portalAppId.empty()) facts.portalAppId = *portal;
    if (const std::string* app = g.prop(PW_KEY_APP_ID); app && !app->empty())
      facts.applicationIds.push_back(*app);
    const std::string* binary = g.prop(PW_KEY_APP_PROCESS_BINARY);
    if (binary && !binary->empty() && facts.clientBinary.empty()) facts.clientBinary = *binary;
  }
  return chooseBundle(facts);
}

Kind kindOf(Connection* s, AudioObjectID object) {
  if (object == kAudioObjectSystemObject) return Kind::System;
  if (processPid(object)) return Kind::Process;
  if (s->nodeByDevice.count(object)) return Kind::Device;
  return Kind::Other;
}

// The value of a system, process or device property; the loop is locked.
// sizeOnly: the caller wants only the size (a 'prs#' round trip is then kept
// for the read that usually follows).
Answer answer(Connection* s, Kind kind, AudioObjectID object, AudioObjectPropertySelector selector,
              uint32_t qualifierSize, const void* qualifier, bool sizeOnly) {
  bool reuse = s->processListFresh;
  s->processListFresh = false;
  switch (kind) {
    case Kind::System:
      if (selector == kAudioHardwarePropertyProcessObjectList) {
        // The read right after a size query sees the graph of that query,
        // so both agree unless the graph changed in between.
        if (!(reuse && !sizeOnly) && !roundTrip(s)) return failure(kAudioHardwareNotRunningError);
        s->processListFresh = sizeOnly;
        std::vector<AudioObjectID> list = processList(s);
        Answer a;
        a.isList = true;
        a.bytes.resize(list.size() * sizeof(AudioObjectID));
        std::memcpy(a.bytes.data(), list.data(), a.bytes.size());
        return a;
      }
      if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
        (void)qualifierSize;  // checked by lookUp
        int32_t pid;
        std::memcpy(&pid, qualifier, sizeof pid);
        // A running process was answered before the connection (lookUp);
        // the server is asked for the others' clients.
        if (!roundTrip(s)) return failure(kAudioHardwareNotRunningError);
        return value(hasClient(s, pid) ? noteProcess(pid) : kAudioObjectUnknown);
      }
      if (selector == kAudioHardwarePropertyDefaultSystemOutputDevice) {
        if (!roundTrip(s)) return failure(kAudioHardwareNotRunningError);
        AudioObjectID device = kAudioObjectUnknown;
        if (auto name = defaultSinkName(s)) {
          if (const Global* sink = findNode(s->globals, *name, "Audio/Sink"))
            device = deviceObject(s, sink->id);
        }
        return value(device);
      }
      return failure(kAudioHardwareUnknownPropertyError);

    case Kind::Process: {
      int32_t pid = *processPid(object);
      if (selector == kAudioProcessPropertyPID) return value(pid);
      if (selector == kAudioProcessPropertyIsRunningInput)
        return value(uint32_t(runsInput(s, pid) ? 1 : 0));
      if (selector == kAudioProcessPropertyBundleID) {
        Answer a;
        a.text = bundleOf(s, pid);
        return a;
      }
      return failure(kAudioHardwareUnknownPropertyError);
    }

    case Kind::Device: {
      if (selector != kAudioDevicePropertyDeviceUID)
        return failure(kAudioHardwareUnknownPropertyError);
      auto node = s->globals.find(s->nodeByDevice[object]);
      const std::string* name =
          node == s->globals.end() ? nullptr : node->second.prop(PW_KEY_NODE_NAME);
      Answer a;
      a.text = name ? *name : std::string();
      return a;
    }

    case Kind::Other:
      break;
  }
  return failure(kAudioHardwareBadObjectError);
}

// Everything up to the value: the connection, the object's kind, and the
// answer. Other objects are left to the tap side (kind Other, no answer).
Answer lookUp(AudioObjectID object, const AudioObjectPropertyAddress* address,
              uint32_t qualifierSize, const void* qualifier, bool sizeOnly, Kind* kind) {
  *kind = Kind::Other;
  if (object == kAudioObjectUnknown) return failure(kAudioHardwareBadObjectError);
  // A malformed call is the caller's fault whether or not a server runs.
  if (object == kAudioObjectSystemObject &&
      address->mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject &&
      (qualifier == nullptr || qualifierSize != sizeof(int32_t)))
    return failure(kAudio_ParamError);
  // A running process is known without the server, and before a connection
  // is made: on a big graph the first round trip can run past its limit as
  // the tool starts, and a host not found would not be left out of its tap.
  if (object == kAudioObjectSystemObject &&
      address->mSelector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
    int32_t pid;
    std::memcpy(&pid, qualifier, sizeof pid);
    if (isLiveProcess(pid)) {
      *kind = Kind::System;
      return value(noteProcess(pid));
    }
  }
  const std::shared_ptr<Connection> held = connection();
  if (held == nullptr) return failure(kAudioHardwareNotRunningError);
  Connection* const s = held.get();
  pw_thread_loop_lock(s->loop);
  Answer a;
  if (s->broken) {
    a = failure(kAudioHardwareNotRunningError);
  } else {
    *kind = kindOf(s, object);
    if (*kind != Kind::Other)
      a = answer(s, *kind, object, address->mSelector, qualifierSize, qualifier, sizeOnly);
  }
  pw_thread_loop_unlock(s->loop);
  return a;
}

}  // namespace
}  // namespace pwb

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        uint32_t qualifierSize, const void* qualifier,
                                        uint32_t* outDataSize) {
  if (address == nullptr || outDataSize == nullptr) return kAudio_ParamError;
  pwb::Kind kind;
  pwb::Answer a = pwb::lookUp(object, address, qualifierSize, qualifier, true, &kind);
  if (a.status == kAudioHardwareNoError && kind == pwb::Kind::Other)
    return pwb::tapObjectGetPropertyDataSize(object, address, outDataSize);
  if (a.status != kAudioHardwareNoError) return a.status;
  *outDataSize = a.size();
  return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier,
                                    uint32_t* ioDataSize, void* outData) {
  if (address == nullptr || ioDataSize == nullptr || outData == nullptr) return kAudio_ParamError;
  pwb::Kind kind;
  pwb::Answer a = pwb::lookUp(object, address, qualifierSize, qualifier, false, &kind);
  if (a.status == kAudioHardwareNoError && kind == pwb::Kind::Other)
    return pwb::tapObjectGetPropertyData(object, address, ioDataSize, outData);
  if (a.status != kAudioHardwareNoError) return a.status;
  if (a.isList) {
    // A list that grew since its size was asked is cut to whole elements
    // that fit, as the caller's room allows.
    uint32_t room = *ioDataSize / sizeof(AudioObjectID) * sizeof(AudioObjectID);
    uint32_t size = std::min(room, uint32_t(a.bytes.size()));
    std::memcpy(outData, a.bytes.data(), size);
    *ioDataSize = size;
    return kAudioHardwareNoError;
  }
  if (*ioDataSize < a.size()) return kAudioHardwareBadPropertySizeError;
  if (a.text) {
    CFStringRef string = CFStringCreateWithUTF8(*a.text);
    std::memcpy(outData, &string, sizeof string);
  } else {
    std::memcpy(outData, a.bytes.data(), a.bytes.size());
  }
  *ioDataSize = a.size();
  return kAudioHardwareNoError;
}
