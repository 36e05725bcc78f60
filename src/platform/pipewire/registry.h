// SPDX-License-Identifier: MIT
// Internal to the PipeWire backing: the registry mirror, the globals the
// server announced with their properties and what their info and formats
// add, as plain data. It knows nothing of the connection that feeds it.
#pragma once

#include <pipewire/client.h>  // PW_TYPE_INTERFACE_Client
#include <pipewire/keys.h>
#include <pipewire/node.h>  // pw_node_state, PW_TYPE_INTERFACE_Node
#include <pipewire/type.h>
#include <spa/pod/pod.h>
#include <spa/utils/dict.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pwb {

// Property texts by key. Looked up by a key's C string without making a
// string of it first.
using Props = std::map<std::string, std::string, std::less<>>;

// One registry global. Property texts are valid UTF-8.
struct Global {
  uint32_t id = 0;
  std::string type;  // PW_TYPE_INTERFACE_Node, _Port, _Link, _Client, _Metadata ...
  Props props;
  // Nodes only: the state from the node's info events, once known, and
  // the rate of its format when last asked for (see graphRate).
  std::optional<pw_node_state> state;
  std::optional<uint32_t> formatRate;
  // Playback streams only: the channel positions of the node's own format
  // (the application's, before PipeWire converts it for the sink), once
  // known; empty for a format without positions.
  std::optional<std::vector<std::string>> formatChannels;
  // Clients only: readOwnPid(), read once the client's verified PID is known
  // (the server sets it, and no client can change it).
  bool ownPidRead = false;
  std::optional<int32_t> ownPid;

  const std::string* prop(const char* key) const {
    auto it = props.find(key);
    return it == props.end() ? nullptr : &it->second;
  }
};

using Globals = std::map<uint32_t, Global>;

// Decimal text of a property (null when it is not set), the whole of it.
template <typename T>
std::optional<T> parseNumber(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  T value{};
  const char* end = text->data() + text->size();
  auto [at, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

// A registry ID written as decimal text (link.output.node, client.id ...).
inline std::optional<uint32_t> parseId(const std::string* text) {
  return parseNumber<uint32_t>(text);
}

// A property's text (null when it is not set) against what it must be, or
// begin with.
inline bool is(const std::string* text, const char* expected) {
  return text && *text == expected;
}
inline bool startsWith(const std::string* text, const char* prefix) {
  return text && text->rfind(prefix, 0) == 0;
}

// Copies a dictionary's items into a map of valid UTF-8 texts.
void copyProps(const spa_dict* dict, Props& into);

// A global as the registry announced it, in place of any earlier one of its
// ID (the server reuses IDs).
const Global& addGlobal(Globals& globals, uint32_t id, const char* type, const spa_dict* props);

// A node's or client's info: its props join those the registry gave, and a
// node's state is kept when the info has one.
void noteInfo(Global& g, const spa_dict* props, std::optional<pw_node_state> state);

// Does the mirror follow g's format as it changes? Playback streams: a
// player's own layout decides which of its ports are taken.
bool followsFormat(const Global& g);

// A node's Format param: its rate is kept, and for a node whose format is
// followed its channel positions. True when those positions changed; a
// param that is no raw audio format leaves g as it was.
bool noteFormat(Global& g, const spa_pod* format);

// One value of a metadata object about the whole graph: a null key clears
// them all, a null value takes key's away.
void noteMetadata(Props& values, const char* key, const char* value);

}  // namespace pwb
