// SPDX-License-Identifier: MIT
// The recording that PulseAudio mixers list while a capture runs: a node of
// our own with no ports, that nothing can link to and no session manager
// takes up (see indicator.cc).
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace pwb {

struct Indicator;

// What a mixer set on the recording: its mute and each side's volume, linear
// as PipeWire carries it (a mixer's 50 % on PulseAudio's cubic scale is
// 0.125). Written on the loop, read by the data thread.
struct MixerVolume {
  std::atomic<bool> mute{false};
  std::atomic<float> left{1.0f};
  std::atomic<float> right{1.0f};
};

// Loop locked. Shows a recording named description, of stereo at rate, on
// core, as application's; nullptr when the server takes none. A mixer's
// mute and volume for it go to volume, which outlives the recording. Should
// the server remove it (a user who kills the recording in a mixer), removed
// is called, loop locked.
Indicator* showRecording(pw_core* core, const std::string& nodeName, const std::string& description,
                         const std::string& application, uint32_t rate, MixerVolume* volume,
                         std::function<void()> removed);

// Loop locked. Takes the recording away; nullptr is none.
void hideRecording(Indicator* indicator);

}  // namespace pwb
