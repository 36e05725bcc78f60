// SPDX-License-Identifier: MIT
#include "platform/pipewire/graph_snapshot.h"

#include <algorithm>

namespace pwb {

// Keeps lookup tables in step with the PipeWire registry, so that a node's ports, links and group
// are found without scanning the globals. Each global is sorted by its type and then entered in or
// taken out of the tables for that type. Removal finds its entries through g's properties, so a
// global has to go with the same group, name and node ids it came with. A full index is built by
// replaying a set of globals as additions.
void GraphIndex::note(const Global& g, bool added) {
  if (g.type == PW_TYPE_INTERFACE_Node) {
    const std::string* group = g.prop(PW_KEY_NODE_LINK_GROUP);
    const std::string* name = g.prop(PW_KEY_NODE_NAME);
    const bool device = startsWith(g.prop(PW_KEY_MEDIA_CLASS), "Audio/");
    if (added) {
      if (group) groups[*group].insert(g.id);
      if (device && name) devicesByName[*name] = g.id;
      if (is(g.prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio")) playback.insert(g.id);
      return;
    }
    playback.erase(g.id);
    portsOf.erase(g.id);
    feeds.erase(g.id);
    feedsInto.erase(g.id);
    if (group) {
      auto members = groups.find(*group);
      if (members != groups.end()) {
        members->second.erase(g.id);
        // No empty set stays behind, so a group that is found has at least one node.
        if (members->second.empty()) groups.erase(members);
      }
    }
    auto named = name ? devicesByName.find(*name) : devicesByName.end();
    // A later device with the same name takes over the entry: if 40 and then 52 came under one
    // name, removing 40 leaves 52 in place.
    if (named != devicesByName.end() && named->second == g.id) devicesByName.erase(named);
  } else if (g.type == PW_TYPE_INTERFACE_Port) {
    std::optional<uint32_t> node = parseId(g.prop(PW_KEY_NODE_ID));
    if (!node) return;
    if (added) {
      // Creates the entry if need be, so a port may come before its node.
      portsOf[*node].push_back(g.id);
    } else if (auto ports = portsOf.find(*node); ports != portsOf.end()) {
      std::erase(ports->second, g.id);
    }
  } else if (g.type == PW_TYPE_INTERFACE_Client) {
    if (added)
      clients.insert(g.id);
    else
      clients.erase(g.id);
  } else if (g.type == PW_TYPE_INTERFACE_Link) {
    std::optional<uint32_t> in = parseId(g.prop(PW_KEY_LINK_INPUT_NODE));
    std::optional<uint32_t> out = parseId(g.prop(PW_KEY_LINK_OUTPUT_NODE));
    if (!in || !out) return;
    if (added) {
      // Keyed by link, as two nodes can be joined by several: removing one link leaves the others'
      // entries.
      feeds[*in][g.id] = *out;
      feedsInto[*out][g.id] = *in;
    } else {
      // Looked up without creating, since the node may have gone first and taken its entry with
      // it.
      if (auto from = feeds.find(*in); from != feeds.end()) from->second.erase(g.id);
      if (auto into = feedsInto.find(*out); into != feedsInto.end()) into->second.erase(g.id);
    }
  }
}

GraphIndex indexOf(const Globals& globals) {
  GraphIndex index;
  for (const auto& [id, g] : globals) index.note(g, true);
  return index;
}

}  // namespace pwb
