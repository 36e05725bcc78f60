// The players' node is PipeWire's own null sink behind its adapter, made in
// the server and owned by our client (it goes with us): its input ports mix
// what is linked into them in the server, and its monitor ports give out
// that mix in the same graph as the players. Its class is none a session
// manager or pipewire-pulse takes up, so nobody plays into it or lists it.
// Its sink is a driver (PipeWire's null sink always is) and states no
// driver priority: PipeWire 0.3.65 keeps that priority unsigned, so a
// negative one would be the highest and our node would drive the sinks its
// players play into. Without one it ranks with the least, after every sink
// made before it.
#include "platform/pipewire/players_node.h"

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

PlayersNode* makePlayersNode(pw_core* core, const std::string& nodeName,
                             const std::string& positions, uint32_t rate,
                             std::function<void()> lost) {
  pw_properties* props = pw_properties_new(
      "factory.name", "support.null-audio-sink", PW_KEY_MEDIA_CLASS, "Private/Mix/Audio",
      PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true", PW_KEY_OBJECT_LINGER,
      "false", "adapter.auto-port-config", "{ mode = dsp monitor = true position = preserve }",
      PW_KEY_APP_NAME, "vepaudio", nullptr);
  pw_properties_set(props, PW_KEY_NODE_NAME, nodeName.c_str());
  pw_properties_set(props, "audio.position", positions.c_str());
  // The graph's rate when the capture started: its sink never resamples
  // while the graph keeps it.
  pw_properties_setf(props, "audio.rate", "%u", rate);
  auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
      core, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &props->dict, 0));
  pw_properties_free(props);
  if (proxy == nullptr) return nullptr;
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
