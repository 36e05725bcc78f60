// SPDX-License-Identifier: MIT
// The registry mirror's updates: globals as announced, the props and state
// their info adds, a node's format, and the values of a metadata object.
#include "platform/pipewire/registry.h"

#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>

#include <algorithm>
#include <utility>

#include "platform/foundation.h"

namespace pwb {

// Turns what the server sends into plain entries of the mirror. addGlobal starts an entry,
// noteInfo and noteFormat fill it in as events arrive, and metadata values go to a map of their
// own. No lock is taken here, so the caller has to keep other threads off the maps.
void copyProps(const spa_dict* dict, Props& into) {
  if (dict == nullptr) return;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key == nullptr) continue;
    into[ValidUTF8(item->key)] = item->value ? ValidUTF8(item->value) : std::string();
  }
}

const Global& addGlobal(Globals& globals, uint32_t id, const char* type, const spa_dict* props) {
  Global g;
  g.id = id;
  g.type = type ? type : "";
  copyProps(props, g.props);
  // Replaces the whole entry, so no state, format or PID of the ID's earlier holder remains.
  return globals[id] = std::move(g);
}

void noteInfo(Global& g, const spa_dict* props, std::optional<pw_node_state> state) {
  copyProps(props, g.props);
  if (state) g.state = state;
}

bool followsFormat(const Global& g) {
  return is(g.prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio");
}

bool noteFormat(Global& g, const spa_pod* format) {
  if (format == nullptr) return false;
  uint32_t mediaType = 0, mediaSubtype = 0;
  if (spa_format_parse(format, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
    return false;
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(format, &info) < 0 || info.rate == 0) return false;
  // Kept before the check below, so nodes whose channels are not followed get their rate too.
  g.formatRate = info.rate;
  if (!followsFormat(g)) return false;
  std::vector<std::string> channels;
  if (!(info.flags & SPA_AUDIO_FLAG_UNPOSITIONED)) {
    for (uint32_t i = 0; i < std::min<uint32_t>(info.channels, SPA_AUDIO_MAX_CHANNELS); ++i) {
      const char* name = spa_debug_type_find_short_name(spa_type_audio_channel, info.position[i]);
      // An unknown position still takes its place, so later names keep their channel's index.
      channels.push_back(name ? name : "UNK");
    }
  }
  // An unset optional equals no list, so the first format counts as a change even when it has no
  // positions.
  if (g.formatChannels == channels) return false;
  g.formatChannels = std::move(channels);
  return true;
}

void noteMetadata(Props& values, const char* key, const char* value) {
  if (key == nullptr) {
    values.clear();
  } else if (value == nullptr) {
    values.erase(key);
  } else {
    values[key] = ValidUTF8(value);
  }
}

}  // namespace pwb
