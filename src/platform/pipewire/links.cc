// The links of a capture: from the output ports of every playback stream its
// taps take to our input of the stream's side, made by us and owned by our
// client, and from the main device's monitor to our clock input.
#include <algorithm>
#include <new>
#include <set>
#include <vector>

#include "platform/pipewire/capture_internal.h"
#include "platform/pipewire/graph.h"
#include "platform/pipewire/processes.h"

namespace pwb {
namespace {

enum Side : unsigned { kLeft = 1, kRight = 2, kBoth = kLeft | kRight };

// Left channels go to our left input, right ones to our right input; mono,
// centre, LFE and anything unknown go to both, so that nothing played is lost.
unsigned sideOf(const std::string* channel) {
  static constexpr const char* kLeftChannels[] = {"FL",  "SL",   "RL",  "FLC", "RLC", "FLW", "FLH",
                                                  "TFL", "TFLC", "TSL", "TRL", "BLC", "LLFE"};
  static constexpr const char* kRightChannels[] = {"FR",  "SR",   "RR",  "FRC", "RRC", "FRW", "FRH",
                                                   "TFR", "TFRC", "TSR", "TRR", "BRC", "RLFE"};
  if (channel == nullptr) return kBoth;
  for (const char* name : kLeftChannels)
    if (*channel == name) return kLeft;
  for (const char* name : kRightChannels)
    if (*channel == name) return kRight;
  return kBoth;
}

// Does a capture stream record other playback: a sink's monitor, a sink
// (its target, before any link exists) or another playback stream?
bool recordsPlayback(const Globals& globals, const Global& input) {
  if (is(input.prop(PW_KEY_STREAM_CAPTURE_SINK), "true")) return true;
  for (const char* key : {PW_KEY_TARGET_OBJECT, "node.target"}) {
    const std::string* target = input.prop(key);
    if (target == nullptr) continue;
    std::optional<uint32_t> targetId = parseId(target);
    for (const auto& [id, g] : globals) {
      if (g.type != PW_TYPE_INTERFACE_Node || !startsWith(g.prop(PW_KEY_MEDIA_CLASS), "Audio/Sink"))
        continue;
      if (targetId == id || is(g.prop(PW_KEY_NODE_NAME), target->c_str())) return true;
    }
  }
  return fedBy(globals, input.id, [](const Global& source) {
    const std::string* mediaClass = source.prop(PW_KEY_MEDIA_CLASS);
    return startsWith(mediaClass, "Audio/Sink") || is(mediaClass, "Stream/Output/Audio");
  });
}

// Sound is taken once, where it starts. A playback stream that only plays on
// sound taken elsewhere is a re-emitter and is left out: the playback half of
// a loopback, filter chain, combined or echo-cancelling sink and the like,
// recognised as a Stream/Output/Audio node that shares its node.link-group
// with an Audio/Sink (applications play into it) or with a capture stream
// that records playback (recordsPlayback). The streams that play into such a
// sink are taken themselves, whatever sink they play to. A loopback from a
// real source (a microphone played to the speakers) shares its group with a
// capture stream fed by that source only, so it is taken like any player.
// Not recognised: a re-emitter without a link group, e.g. an application
// that records a monitor and plays it back through two unrelated streams.
bool reEmits(const Globals& globals, const Global& node) {
  const std::string* group = node.prop(PW_KEY_NODE_LINK_GROUP);
  if (group == nullptr) return false;
  for (const auto& [id, g] : globals) {
    if (g.type != PW_TYPE_INTERFACE_Node || id == node.id ||
        !is(g.prop(PW_KEY_NODE_LINK_GROUP), group->c_str()))
      continue;
    const std::string* mediaClass = g.prop(PW_KEY_MEDIA_CLASS);
    if (startsWith(mediaClass, "Audio/Sink")) return true;
    if (is(mediaClass, "Stream/Input/Audio") && recordsPlayback(globals, g)) return true;
  }
  return false;
}

// The user data of a link proxy we made.
struct LinkEntry {
  Capture* owner;
  std::pair<uint32_t, uint32_t> ports;
  pw_proxy* proxy;
  spa_hook listener;
};

void onLinkRemoved(void* data) {
  // The server dropped the link (a port went away, or someone unlinked it).
  pw_proxy_destroy(static_cast<LinkEntry*>(data)->proxy);
}

void onLinkDestroy(void* data) {
  auto* entry = static_cast<LinkEntry*>(data);
  spa_hook_remove(&entry->listener);
  entry->owner->links.erase(entry->ports);
}

const pw_proxy_events linkEvents = [] {
  pw_proxy_events e{};
  e.version = PW_VERSION_PROXY_EVENTS;
  e.removed = onLinkRemoved;
  e.destroy = onLinkDestroy;
  return e;
}();

}  // namespace

// Loop locked. Installs the connection's hooks on first use.
void hookCaptures(Connection* c) {
  if (c->captureHooks) return;
  c->captureHooks = true;
  c->onAdded.push_back([c](const Global& g) {
    // A link can make a loopback's playback a re-emitter.
    if (g.type != PW_TYPE_INTERFACE_Port && g.type != PW_TYPE_INTERFACE_Node &&
        g.type != PW_TYPE_INTERFACE_Client && g.type != PW_TYPE_INTERFACE_Link)
      return;
    for (Capture* capture : c->captures) capture->reconcile();
  });
}

bool Capture::takes(const Global& node, uint32_t self) const {
  if (node.type != PW_TYPE_INTERFACE_Node || node.id == self) return false;
  if (!is(node.prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio")) return false;
  // Until its first info a node's props, and so its process, are not known.
  if (!node.state) return false;
  if (reEmits(conn->globals, node)) return false;
  std::optional<int32_t> pid = nodePid(conn->globals, node);
  for (const TapSelection& tap : plan.taps) {
    bool listed = pid && std::find(tap.pids.begin(), tap.pids.end(), *pid) != tap.pids.end();
    if (listed != tap.exclusive) return true;
  }
  return false;
}

void Capture::link(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort) {
  std::pair<uint32_t, uint32_t> ports{outPort, inPort};
  if (links.count(ports)) return;
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", outNode);
  pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", outPort);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", inNode);
  pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", inPort);
  // Owned by our client: the server removes the link when we go.
  pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
  auto* proxy = static_cast<pw_proxy*>(
      pw_core_create_object(conn->core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                            &props->dict, sizeof(LinkEntry)));
  pw_properties_free(props);
  if (proxy == nullptr) return;  // the next reconcile tries again
  auto* entry = new (pw_proxy_get_user_data(proxy)) LinkEntry{this, ports, proxy, {}};
  pw_proxy_add_listener(proxy, &entry->listener, &linkEvents, entry);
  links[ports] = proxy;
}

// Links every output port of every playback stream we take to our input of
// its side, and the main device's monitor to our clock input, and drops our
// links from streams no longer taken (a loopback found to re-emit). Called
// for every new node, port, client or link, so streams that start later are
// taken too.
void Capture::reconcile() {
  if (stopped || stream == nullptr) return;
  uint32_t self = pw_stream_get_node_id(stream);
  if (self == SPA_ID_INVALID) return;

  std::optional<uint32_t> inLeft, inRight, inClock;
  for (const auto& [id, g] : conn->globals) {
    if (g.type != PW_TYPE_INTERFACE_Port || parseId(g.prop(PW_KEY_NODE_ID)) != self) continue;
    if (!is(g.prop(PW_KEY_PORT_DIRECTION), "in")) continue;
    const std::string* channel = g.prop(PW_KEY_AUDIO_CHANNEL);
    if (is(channel, "FL")) inLeft = id;
    if (is(channel, "FR")) inRight = id;
    if (is(channel, "AUX0")) inClock = id;
  }
  if (!inLeft || !inRight) return;  // our ports are not there yet

  std::optional<uint32_t> mainSink;
  if (plan.mainDevice) {
    if (const Global* sink = findNode(conn->globals, *plan.mainDevice, "Audio/Sink"))
      mainSink = sink->id;
  }
  bool clockLinked = false;
  for (const auto& [ports, proxy] : links) clockLinked |= inClock && ports.second == *inClock;

  std::set<uint32_t> taken;
  for (const auto& [id, g] : conn->globals)
    if (takes(g, self)) taken.insert(id);

  std::vector<pw_proxy*> doomed;
  for (const auto& [ports, proxy] : links) {
    if (inClock && ports.second == *inClock) continue;
    auto port = conn->globals.find(ports.first);
    std::optional<uint32_t> nodeId =
        port == conn->globals.end() ? std::nullopt : parseId(port->second.prop(PW_KEY_NODE_ID));
    if (nodeId && !taken.count(*nodeId)) doomed.push_back(proxy);
  }
  // Each proxy's destroy event takes it out of links.
  for (pw_proxy* proxy : doomed) pw_proxy_destroy(proxy);

  for (const auto& [id, g] : conn->globals) {
    if (g.type != PW_TYPE_INTERFACE_Port || !is(g.prop(PW_KEY_PORT_DIRECTION), "out")) continue;
    std::optional<uint32_t> nodeId = parseId(g.prop(PW_KEY_NODE_ID));
    if (!nodeId) continue;
    bool monitor = is(g.prop(PW_KEY_PORT_MONITOR), "true");
    if (inClock && !clockLinked && monitor && nodeId == mainSink) {
      link(*nodeId, id, self, *inClock);
      clockLinked = true;
      continue;
    }
    if (monitor || !taken.count(*nodeId)) continue;
    unsigned side = sideOf(g.prop(PW_KEY_AUDIO_CHANNEL));
    if (side & kLeft) link(*nodeId, id, self, *inLeft);
    if (side & kRight) link(*nodeId, id, self, *inRight);
  }
}

}  // namespace pwb
