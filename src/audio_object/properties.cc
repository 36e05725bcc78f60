// SPDX-License-Identifier: MIT
#include "audio_object/properties.h"

namespace vep {

// processObject() sends its query to this object, so it must be set before the first lookup.
AudioObjectID system = kAudioObjectUnknown;

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

std::optional<std::string> readString(AudioObjectID object, AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress where = address(selector);
  CFStringRef string = nullptr;
  uint32_t size = sizeof(string);
  if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &string) != 0)
    return std::nullopt;
  if (string == nullptr) return std::nullopt;
  std::string text = CFStringGetText(string);
  // The caller owns the returned CFString, so it is released here, after its text has been copied
  // out.
  CFRelease(string);
  return text;
}

std::vector<AudioObjectID> readList(AudioObjectID object, AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress where = address(selector);
  uint32_t size = 0;
  if (AudioObjectGetPropertyDataSize(object, &where, 0, nullptr, &size) != 0) return {};
  // A size that is not a multiple of 4 is rounded down: the read never gets
  // more room than the list has.
  std::vector<AudioObjectID> list(size / sizeof(AudioObjectID), kAudioObjectUnknown);
  if (list.empty()) return {};
  // Passes the rounded capacity, not the reported size: 10 bytes make 2 elements, so 8 goes in.
  size = uint32_t(list.size() * sizeof(AudioObjectID));
  if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, list.data()) != 0) return {};
  return list;
}

std::optional<AudioObjectID> processObject(int32_t pid) {
  AudioObjectPropertyAddress where = address(kAudioHardwarePropertyTranslatePIDToProcessObject);
  AudioObjectID result = kAudioObjectUnknown;
  uint32_t size = sizeof(result);
  // The pid travels as the qualifier; a call can succeed yet yield the unknown object, hence the
  // second test.
  if (AudioObjectGetPropertyData(system, &where, sizeof(pid), &pid, &size, &result) != 0 ||
      result == kAudioObjectUnknown)
    return std::nullopt;
  return result;
}

}  // namespace vep
