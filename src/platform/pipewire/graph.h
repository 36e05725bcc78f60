// SPDX-License-Identifier: MIT
// Internal to the PipeWire backing: facts about the graph read from the
// registry mirror. Loop locked for all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core_audio.h"
#include "platform/pipewire/connection.h"

namespace pwb {

// The node named name whose media.class is mediaClass; null when none is.
const Global* findNode(const Globals& globals, const std::string& name, const char* mediaClass);

// Does a link lead into node from a node that passes test?
bool fedBy(const Globals& globals, uint32_t node, bool (*test)(const Global& source));

// The node name in the "default" metadata's default.audio.sink.
std::optional<std::string> defaultSinkName(Connection* c);

// The graph's sample rate as a capture would run now: the format rate of the
// default sink while it runs (else of a running driver when there is no
// default sink), else the configured rate (clock.force-rate or clock.rate of
// the "settings" metadata, else the server's default.clock.rate, else
// 48000). May make a round trip.
uint32_t graphRate(Connection* c);

// The device object of a sink node, allocated on first sight; forgotten
// with the node.
AudioObjectID deviceObject(Connection* c, uint32_t nodeId);
void forgetDevice(Connection* c, uint32_t nodeId);

}  // namespace pwb
