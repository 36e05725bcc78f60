// SPDX-License-Identifier: MIT
// The players' node is PipeWire's own null sink behind its adapter, made in
// the server and owned by our client (it goes with us): its input ports mix
// what is linked into them in the server, and its monitor ports give out
// that mix in the same graph as the players. Its class is none a session
// manager or pipewire-pulse takes up, so nobody plays into it or lists it.
// Its sink is a driver (PipeWire's null sink always is) and states no
// driver priority: PipeWire (0.3.65 and 1.4) keeps that priority unsigned,
// so a negative one would be the highest and our node would drive the sinks
// its players play into. Without one it ranks with the least, after every
// sink made before it.
//
// Its ports are asked for by its PortConfig (an input and a monitor of each
// position, 32-bit float planes at the capture's rate), as a session manager
// configures a sink's: the adapter's own auto-port-config is applied only to
// nodes of classes the server's policy knows (PipeWire 1.4 leaves a
// Private/Mix/Audio node with a single unpositioned input; 0.3.65 applies
// it), and a PortConfig is honoured on both.
#include "platform/pipewire/players_node.h"

#include <spa/debug/types.h>
#include <spa/param/audio/raw-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace pwb {

struct PlayersNode {
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  uint32_t id = SPA_ID_INVALID;
  std::function<void()> lost;
};

namespace {

void onBound(void* data, uint32_t id) { static_cast<PlayersNode*>(data)->id = id; }

void onRemoved(void* data) { static_cast<PlayersNode*>(data)->lost(); }

void onError(void* data, int, int, const char*) { static_cast<PlayersNode*>(data)->lost(); }

void onDestroy(void* data) {
  auto* node = static_cast<PlayersNode*>(data);
  spa_hook_remove(&node->listener);
  node->proxy = nullptr;
}

const pw_proxy_events proxyEvents = [] {
  pw_proxy_events e{};
  e.version = PW_VERSION_PROXY_EVENTS;
  e.bound = onBound;
  e.removed = onRemoved;
  e.error = onError;
  e.destroy = onDestroy;
  return e;
}();

}  // namespace

namespace {

// Asks the node for an input and a monitor port of each position.
int configurePorts(pw_proxy* proxy, const std::vector<spa_audio_channel>& positions,
                   uint32_t rate) {
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32P;
  info.rate = rate;
  info.channels = uint32_t(std::min<size_t>(positions.size(), SPA_AUDIO_MAX_CHANNELS));
  for (uint32_t i = 0; i < info.channels; ++i) info.position[i] = positions[i];
  uint8_t formatBuffer[1024];
  spa_pod_builder fb = SPA_POD_BUILDER_INIT(formatBuffer, sizeof(formatBuffer));
  const spa_pod* format = spa_format_audio_raw_build(&fb, SPA_PARAM_Format, &info);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* config = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamPortConfig, SPA_PARAM_PortConfig,
      SPA_PARAM_PORT_CONFIG_direction, SPA_POD_Id(SPA_DIRECTION_INPUT),
      SPA_PARAM_PORT_CONFIG_mode, SPA_POD_Id(SPA_PARAM_PORT_CONFIG_MODE_dsp),
      SPA_PARAM_PORT_CONFIG_monitor, SPA_POD_Bool(true),
      SPA_PARAM_PORT_CONFIG_format, SPA_POD_Pod(format)));
  if (format == nullptr || config == nullptr) return -ENOSPC;
  return pw_node_set_param(reinterpret_cast<pw_node*>(proxy), SPA_PARAM_PortConfig, 0, config);
}

}  // namespace

PlayersNode* makePlayersNode(pw_core* core, const std::string& nodeName,
                             const std::vector<spa_audio_channel>& positions, uint32_t rate,
                             std::function<void()> lost) {
  pw_properties* props = pw_properties_new(
      "factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS, "Private/Mix/Audio",
      PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_OBJECT_LINGER,
      "false", PW_KEY_APP_NAME, "vepaudio", nullptr);
  pw_properties_set(props, PW_KEY_NODE_NAME, nodeName.c_str());
  std::string names = "[";
  for (spa_audio_channel position : positions)
    names += std::string(" ") + spa_debug_type_find_short_name(spa_type_audio_channel, position);
  pw_properties_set(props, "audio.position", (names + " ]").c_str());
  // The graph's rate when the capture started: its sink never resamples
  // while the graph keeps it. No node.latency, as for the capture's node:
  // the graph keeps the cycles its players ask for.
  pw_properties_setf(props, "audio.rate", "%u", rate);
  auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
      core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  pw_properties_free(props);
  if (proxy == nullptr) return nullptr;
  if (configurePorts(proxy, positions, rate) < 0) {
    pw_proxy_destroy(proxy);
    return nullptr;
  }
  auto* node = new PlayersNode;
  node->proxy = proxy;
  node->lost = std::move(lost);
  pw_proxy_add_listener(proxy, &node->listener, &proxyEvents, node);
  return node;
}

uint32_t playersNodeId(const PlayersNode* node) {
  return node != nullptr ? node->id : SPA_ID_INVALID;
}

void dropPlayersNode(PlayersNode* node) {
  if (node == nullptr) return;
  // Its destroy event clears proxy; a broken connection may have done so.
  if (node->proxy != nullptr) {
    spa_hook_remove(&node->listener);
    pw_proxy_destroy(node->proxy);
  }
  delete node;
}

}  // namespace pwb
