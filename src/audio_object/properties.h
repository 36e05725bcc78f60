// SPDX-License-Identifier: MIT
// Reading properties of audio objects. Every failure folds into an absent
// result or an empty list; the caller decides what that means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/core_audio.h"

namespace vep {

// The system object; set once at start-up.
extern AudioObjectID system;

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

// A fixed-size value. On success the buffer is returned as the call left it:
// bytes the call did not write keep those of initial.
template <typename T>
std::optional<T> readValue(AudioObjectID object, AudioObjectPropertySelector selector,
                           T initial) {
  static_assert(std::is_trivially_copyable_v<T>);
  AudioObjectPropertyAddress where = address(selector);
  T value = initial;
  uint32_t size = sizeof(T);
  if (AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &value) != 0)
    return std::nullopt;
  return value;
}

// A string property; a null string is absent, an empty one is not.
std::optional<std::string> readString(AudioObjectID object, AudioObjectPropertySelector selector);

// A list of objects. A list that shrank between the size query and the read
// keeps its length, with 0 for the objects that went away.
std::vector<AudioObjectID> readList(AudioObjectID object, AudioObjectPropertySelector selector);

// The process object of pid; absent when there is none.
std::optional<AudioObjectID> processObject(int32_t pid);

}  // namespace vep
