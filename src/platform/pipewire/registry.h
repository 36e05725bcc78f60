// SPDX-License-Identifier: MIT
// Internal to the PipeWire backing: the mirror of the server's registry in
// Connection::globals, and the text of the properties it holds.
#pragma once

#include <pipewire/pipewire.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pwb {

struct Connection;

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

// A proxy bound to follow one global: a node's or client's info, or the
// values of a metadata object.
struct Bound {
  Connection* connection = nullptr;
  uint32_t id = 0;
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  bool announced = false;  // the onAdded hooks have heard of it
};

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

// Starts mirroring the registry into c->globals; loop locked.
void mirrorRegistry(Connection* c);

// Drops every bound proxy; loop stopped or locked.
void unbindAll(Connection* c);

// Asks the server for a node's current format, whose rate the mirror keeps
// in Global::formatRate once a round trip has passed. False when the node
// is not bound. Loop locked.
bool requestFormat(Connection* c, uint32_t nodeId);

}  // namespace pwb
