// SPDX-License-Identifier: MIT
// Graph facts: the default sink, the running driver, the graph's rate, and
// sinks as device objects.
#include "platform/pipewire/graph.h"

#include <pipewire/extensions/metadata.h>
#include <spa/utils/json.h>

#include <cstring>

#include "platform/pipewire/clock_rate.h"
#include "platform/pipewire/processes.h"

namespace pwb {
namespace {

constexpr uint32_t kFallbackRate = 48000;

// A rate of zero counts as not set, so the caller moves on to its next source: with "0" under
// clock.force-rate and "44100" under clock.rate, graphRate returns 44100.
std::optional<uint32_t> parseRate(const std::string* text) {
  std::optional<uint32_t> rate = parseNumber<uint32_t>(text);
  if (rate == 0u) return std::nullopt;
  return rate;
}

// The values are keyed by the metadata's global ID while its name is in that global's props, so
// both maps are needed. The result points into c->metadata and holds only until that entry goes.
const Props* metadataNamed(Connection* c, const char* name) {
  for (auto& [id, values] : c->metadata) {
    auto g = c->globals.find(id);
    if (g != c->globals.end() && is(g->second.prop(PW_KEY_METADATA_NAME), name)) return &values;
  }
  return nullptr;
}

// The node whose clock a capture started now would follow, when it runs:
// the default sink, else (none named) any running driver.
const Global* runningDriver(Connection* c) {
  // A named default sink settles the answer alone: if it is idle or not in the mirror, the result
  // is null even while another driver runs.
  if (std::optional<std::string> sink = defaultSinkName(c)) {
    const Global* g = findNode(c->globals, *sink, "Audio/Sink");
    return g && g->state == PW_NODE_STATE_RUNNING ? g : nullptr;
  }
  for (const auto& [id, g] : c->globals) {
    if (g.type == PW_TYPE_INTERFACE_Node && g.state == PW_NODE_STATE_RUNNING &&
        is(g.prop(PW_KEY_NODE_DRIVER), "true") && startsWith(g.prop(PW_KEY_MEDIA_CLASS), "Audio/"))
      return &g;
  }
  return nullptr;
}

// The rate of a running node's format, asked of the server now.
std::optional<uint32_t> formatRate(Connection* c, uint32_t nodeId) {
  // The wait in roundTrip releases the loop lock, so globals can come and go during it. That is
  // why this takes an ID and looks the node up afresh afterwards.
  if (!requestFormat(c, nodeId) || !roundTrip(c)) return std::nullopt;
  // The node may have gone meanwhile.
  auto it = c->globals.find(nodeId);
  if (it == c->globals.end()) return std::nullopt;
  return it->second.formatRate;
}

}  // namespace

// With several matches the one with the lowest global ID wins, as the map is walked in key order.
const Global* findNode(const Globals& globals, const std::string& name, const char* mediaClass) {
  for (const auto& [id, g] : globals) {
    if (g.type == PW_TYPE_INTERFACE_Node && is(g.prop(PW_KEY_MEDIA_CLASS), mediaClass) &&
        is(g.prop(PW_KEY_NODE_NAME), name.c_str()))
      return &g;
  }
  return nullptr;
}

// Looks one link back only: test sees the nodes linked directly into this one, and the search ends
// at the first it accepts.
bool fedBy(const Globals& globals, uint32_t node, bool (*test)(const Global& source)) {
  const std::string nodeId = std::to_string(node);
  for (const auto& [id, link] : globals) {
    if (link.type != PW_TYPE_INTERFACE_Link || !is(link.prop(PW_KEY_LINK_INPUT_NODE), nodeId.c_str()))
      continue;
    std::optional<uint32_t> from = parseId(link.prop(PW_KEY_LINK_OUTPUT_NODE));
    auto source = from ? globals.find(*from) : globals.end();
    if (source != globals.end() && test(source->second)) return true;
  }
  return false;
}

std::optional<std::string> defaultSinkName(Connection* c) {
  auto* defaults = metadataNamed(c, "default");
  if (defaults == nullptr) return std::nullopt;
  auto it = defaults->find("default.audio.sink");
  if (it == defaults->end()) return std::nullopt;
  const std::string& json = it->second;
  spa_json top, object;
  spa_json_init(&top, json.data(), json.size());
  if (spa_json_enter_object(&top, &object) <= 0) return std::nullopt;
  // Room for any string the text can hold.
  std::string buffer(json.size() + 1, '\0');
  // Each pass reads a key, and the buffer is reused for its value. For {"name":"x"} the first read
  // gives name, the second overwrites it with x.
  while (spa_json_get_string(&object, buffer.data(), int(buffer.size())) > 0) {
    if (std::strcmp(buffer.c_str(), "name") == 0) {
      if (spa_json_get_string(&object, buffer.data(), int(buffer.size())) <= 0) return std::nullopt;
      return std::string(buffer.c_str());
    }
    const char* skipped;
    // Steps over the value of a key we don't want, so that the next read lands on a key again.
    if (spa_json_next(&object, &skipped) <= 0) break;
  }
  return std::nullopt;
}

uint32_t graphRate(Connection* c) {
  // A running graph keeps its rate when we join it, whatever is configured:
  // its driver's clock's, else (a server without a profiler) the driver's
  // format's.
  if (const Global* driver = runningDriver(c)) {
    if (auto rate = clockRate(c, driver->id)) return *rate;
    if (auto rate = formatRate(c, driver->id)) return *rate;
  }
  if (auto* settings = metadataNamed(c, "settings")) {
    for (const char* key : {"clock.force-rate", "clock.rate"}) {
      auto it = settings->find(key);
      if (it == settings->end()) continue;
      if (auto rate = parseRate(&it->second)) return *rate;
    }
  }
  auto it = c->coreProps.find("default.clock.rate");
  if (it != c->coreProps.end()) {
    if (auto rate = parseRate(&it->second)) return *rate;
  }
  return kFallbackRate;
}

// A node keeps its object ID until forgetDevice. Both maps change together, so each stays the
// inverse of the other.
AudioObjectID deviceObject(Connection* c, uint32_t nodeId) {
  auto it = c->deviceByNode.find(nodeId);
  if (it != c->deviceByNode.end()) return it->second;
  AudioObjectID object = allocateObjectID();
  c->deviceByNode[nodeId] = object;
  c->nodeByDevice[object] = nodeId;
  return object;
}

void forgetDevice(Connection* c, uint32_t nodeId) {
  auto device = c->deviceByNode.find(nodeId);
  if (device == c->deviceByNode.end()) return;
  // The reverse entry goes first, as its key is read through the iterator that the next line
  // invalidates.
  c->nodeByDevice.erase(device->second);
  c->deviceByNode.erase(device);
}

}  // namespace pwb
