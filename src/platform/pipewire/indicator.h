// SPDX-License-Identifier: MIT
// The recording that PulseAudio mixers list while a capture runs: a node of
// our own with no ports, that nothing can link to and no session manager
// takes up (see indicator.cc).
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <string>

namespace pwb {

struct Indicator;

// Loop locked. Shows a recording named description, of stereo at rate, on
// core, as application's; nullptr when the server takes none. Should the
// server remove it (a user who kills the recording in a mixer), removed is
// called, loop locked.
Indicator* showRecording(pw_core* core, const std::string& nodeName, const std::string& description,
                         const std::string& application, uint32_t rate,
                         std::function<void()> removed);

// Loop locked. Takes the recording away; nullptr is none.
void hideRecording(Indicator* indicator);

}  // namespace pwb
