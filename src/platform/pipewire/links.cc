// SPDX-License-Identifier: MIT
// The links of a capture, made by us and owned by our client: from the
// output ports of every playback stream its taps take to the players' node's
// input of the port's position, from that node's monitors to our inputs of
// theirs, or from the sinks' monitors to the whole mix's inputs, and from
// the main device's monitor to our clock input.
#include <algorithm>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pipewire/capture_internal.h"
#include "platform/pipewire/channels.h"
#include "platform/pipewire/graph.h"
#include "platform/pipewire/processes.h"

namespace pwb {
namespace {

// The keys of GraphView::ChainReads: a link group, a target's name.
constexpr std::string_view kGroupKey = "group:";
std::string groupKey(const std::string& group) { return std::string(kGroupKey) + group; }
std::string nameKey(const std::string& name) { return "name:" + name; }

// Follows sound back through the graph to find whether what a node gives out
// is playback: sound some application plays, which is taken where it starts.
class Chains {
 public:
  // reads: where the verdicts note every node, link group and name they
  // look at.
  Chains(const Globals& globals, const GraphView& view, GraphView::ChainReads* reads)
      : globals_(globals), view_(view), reads_(reads) {}

  // Sound is taken once, where it starts. A playback stream that only plays
  // on sound taken elsewhere is a re-emitter and is left out: the playback
  // half of a loopback, filter chain, combined or echo-cancelling sink and
  // the like, recognised as a Stream/Output/Audio node that shares its
  // node.link-group with an Audio/Sink (applications play into it) or with a
  // capture stream that records playback. A capture stream records playback
  // when it records a sink's monitor, targets a sink, or is fed by (or
  // targets) playback streams or a virtual source that gives out playback:
  // an Audio/Source fed so itself, or one whose link group records playback
  // (a remapped monitor, a filter chain's source side). So the rule follows
  // any chain of link groups, virtual sources and loopbacks back to where
  // the sound started. A loopback from a real source (a microphone played to
  // the speakers) records no playback, so it is taken like any player.
  // Not recognised: a re-emitter without a link group, e.g. an application
  // that records a monitor and plays it back through two unrelated streams.
  bool reEmits(const Global& node) {
    const std::string* group = node.prop(PW_KEY_NODE_LINK_GROUP);
    return group != nullptr && groupRecordsPlayback(*group, node.id);
  }

 private:
  // Does a node give out playback?
  bool givesPlayback(uint32_t id) {
    reads_->nodes.insert(id);
    auto known = memo_.find(id);
    if (known != memo_.end()) return known->second;
    memo_[id] = false;  // a chain that loops back on itself adds nothing
    auto it = globals_.find(id);
    bool gives = false;
    if (it != globals_.end() && it->second.type == PW_TYPE_INTERFACE_Node) {
      const Global& node = it->second;
      const std::string* mediaClass = node.prop(PW_KEY_MEDIA_CLASS);
      if (startsWith(mediaClass, "Audio/Sink") || is(mediaClass, "Stream/Output/Audio")) {
        gives = true;  // a sink gives out, on its monitor, what is played into it
      } else if (startsWith(mediaClass, "Audio/Source")) {
        const std::string* group = node.prop(PW_KEY_NODE_LINK_GROUP);
        gives = fedPlayback(node) || (group && groupRecordsPlayback(*group, id));
      }
    }
    return memo_[id] = gives;
  }

  // Does sound played by some application come into node: a sink's monitor,
  // a target that gives out playback, or a link from one?
  bool fedPlayback(const Global& node) {
    if (is(node.prop(PW_KEY_STREAM_CAPTURE_SINK), "true")) return true;
    for (const char* key : {PW_KEY_TARGET_OBJECT, "node.target"}) {
      const std::string* target = node.prop(key);
      if (target == nullptr) continue;
      std::optional<uint32_t> id = parseId(target);
      if (!id) {
        reads_->keys.insert(nameKey(*target));
        auto named = view_.devicesByName.find(*target);
        if (named != view_.devicesByName.end()) id = named->second;
      }
      if (id && givesPlayback(*id)) return true;
    }
    reads_->feeds.insert(node.id);
    auto feeds = view_.feeds.find(node.id);
    if (feeds != view_.feeds.end())
      for (const auto& [link, from] : feeds->second)
        if (givesPlayback(from)) return true;
    return false;
  }

  // Does the capture side of a link group (any member but one) take in
  // playback?
  bool groupRecordsPlayback(const std::string& group, uint32_t but) {
    reads_->keys.insert(groupKey(group));
    auto members = view_.groups.find(group);
    if (members == view_.groups.end()) return false;
    for (uint32_t id : members->second) {
      if (id == but) continue;
      reads_->nodes.insert(id);
      auto it = globals_.find(id);
      if (it == globals_.end()) continue;
      const std::string* mediaClass = it->second.prop(PW_KEY_MEDIA_CLASS);
      if (startsWith(mediaClass, "Audio/Sink")) return true;
      if (is(mediaClass, "Stream/Input/Audio") && fedPlayback(it->second)) return true;
    }
    return false;
  }

  const Globals& globals_;
  const GraphView& view_;
  GraphView::ChainReads* reads_;
  std::map<uint32_t, bool> memo_;
};

// The user data of a link proxy we made.
struct LinkEntry {
  Capture* owner;
  std::pair<uint32_t, uint32_t> ports;
  pw_proxy* proxy;
  spa_hook listener;
  spa_hook linkListener;
  uint32_t outNode;
  int64_t madeAt;  // monotonic nanoseconds
  bool active;  // the server says sound flows through it
  bool refused;  // the server answered an error, or put the link in its error state
};

LinkEntry* entryOf(pw_proxy* proxy) {
  return static_cast<LinkEntry*>(pw_proxy_get_user_data(proxy));
}

bool isActive(pw_proxy* proxy) { return entryOf(proxy)->active; }

void refuse(LinkEntry* entry) {
  if (entry->refused) return;
  entry->refused = true;
  entry->owner->linkRefused(entry->outNode);
}

void onLinkInfo(void* data, const pw_link_info* info) {
  auto* entry = static_cast<LinkEntry*>(data);
  if (!(info->change_mask & PW_LINK_CHANGE_MASK_STATE)) return;
  entry->active = info->state == PW_LINK_STATE_ACTIVE;
  if (info->state == PW_LINK_STATE_ERROR) refuse(entry);
  // A switch, and the start, wait for the links to carry sound.
  if (entry->active) {
    if (entry->owner->taking != entry->owner->heard) entry->owner->soon();
    pw_thread_loop_signal(entry->owner->conn->loop, false);
  }
}

void onLinkError(void* data, int, int, const char*) { refuse(static_cast<LinkEntry*>(data)); }

const pw_link_events linkInfoEvents = [] {
  pw_link_events e{};
  e.version = PW_VERSION_LINK_EVENTS;
  e.info = onLinkInfo;
  return e;
}();

void onLinkRemoved(void* data) {
  // The server dropped the link (a port went away, or someone unlinked it).
  pw_proxy_destroy(static_cast<LinkEntry*>(data)->proxy);
}

void onLinkDestroy(void* data) {
  auto* entry = static_cast<LinkEntry*>(data);
  spa_hook_remove(&entry->listener);
  spa_hook_remove(&entry->linkListener);
  entry->owner->links.erase(entry->ports);
  auto count = entry->owner->linksInto.find(entry->ports.second);
  if (count != entry->owner->linksInto.end() && --count->second == 0)
    entry->owner->linksInto.erase(count);
}

const pw_proxy_events linkEvents = [] {
  pw_proxy_events e{};
  e.version = PW_VERSION_PROXY_EVENTS;
  e.removed = onLinkRemoved;
  e.error = onLinkError;
  e.destroy = onLinkDestroy;
  return e;
}();

}  // namespace

// Loop locked. Installs the connection's hooks on first use.
void hookCaptures(Connection* c) {
  if (c->captureHooks) return;
  c->captureHooks = true;
  c->onAdded.push_back([c](const Global& g) {
    for (Capture* capture : c->captures) capture->note(g, true);
  });
  c->onRemoved.push_back([c](const Global& g) {
    for (Capture* capture : c->captures) capture->note(g, false);
  });
  c->onBroken.push_back([c] {
    for (Capture* capture : c->captures)
      if (capture->alarm) capture->alarm->ring();
  });
}

// A link into our node or the players' node that we did not make (pw-link, a
// patchbay, another client's policy) would push its sound into the capture,
// a left-out host's too. The server is asked to remove it as soon as the
// registry shows it: our client answers the server's requests in order, so
// the removal reaches the server before our side of the link's set-up, and
// the link never carries a cycle into our node; the players' node's ports
// are the server's own, and there the other side's client would have to
// finish its part first. Ours are in links from the moment we ask for them, by the ports
// they join, and the server makes no second link between the same ports.
bool Capture::dropIfForeign(const Global& g) {
  std::optional<uint32_t> in = parseId(g.prop(PW_KEY_LINK_INPUT_NODE));
  if (!in || stopped) return false;
  const uint32_t self = filter ? pw_filter_get_node_id(filter) : SPA_ID_INVALID;
  const uint32_t players = playersNodeId(playersNode);
  if ((*in != self || self == SPA_ID_INVALID) && (*in != players || players == SPA_ID_INVALID))
    return false;
  std::optional<uint32_t> outPort = parseId(g.prop(PW_KEY_LINK_OUTPUT_PORT));
  std::optional<uint32_t> inPort = parseId(g.prop(PW_KEY_LINK_INPUT_PORT));
  if (outPort && inPort && links.count({*outPort, *inPort})) return false;
  pw_registry_destroy(conn->registry, g.id);
  return true;
}

void Capture::note(const Global& g, bool added) {
  GraphView& v = view;
  // Its removal comes as any link's.
  if (added && g.type == PW_TYPE_INTERFACE_Link && dropIfForeign(g)) return;
  if (!v.everything) {
    std::optional<uint32_t> self;
    if (filter) self = pw_filter_get_node_id(filter);
    if (g.type == PW_TYPE_INTERFACE_Node) {
      const std::string* group = g.prop(PW_KEY_NODE_LINK_GROUP);
      const std::string* name = g.prop(PW_KEY_NODE_NAME);
      const std::string* mediaClass = g.prop(PW_KEY_MEDIA_CLASS);
      bool device = startsWith(mediaClass, "Audio/");
      v.changed(g.id);
      v.touched.nodes.insert(g.id);
      if (group) v.touched.keys.insert(groupKey(*group));
      if (device && name) v.touched.keys.insert(nameKey(*name));
      if (added) {
        v.dirty.insert(g.id);
        if (group) v.groups[*group].insert(g.id);
        if (device && name) v.devicesByName[*name] = g.id;
      } else {
        v.dirty.erase(g.id);
        v.byProcess.erase(g.id);
        v.unresolved.erase(g.id);
        v.reEmitters.erase(g.id);
        v.forgetReads(g.id);
        v.portsOf.erase(g.id);
        v.feeds.erase(g.id);
        v.feedsInto.erase(g.id);
        if (group) {
          auto members = v.groups.find(*group);
          if (members != v.groups.end()) {
            members->second.erase(g.id);
            if (members->second.empty()) v.groups.erase(members);
          }
        }
        auto named = name ? v.devicesByName.find(*name) : v.devicesByName.end();
        if (named != v.devicesByName.end() && named->second == g.id) v.devicesByName.erase(named);
      }
    } else if (g.type == PW_TYPE_INTERFACE_Port) {
      std::optional<uint32_t> node = parseId(g.prop(PW_KEY_NODE_ID));
      if (!node) return;
      v.changed(*node);
      if (added) {
        v.portsOf[*node].push_back(g.id);
        v.dirty.insert(*node);
      } else if (auto ports = v.portsOf.find(*node); ports != v.portsOf.end()) {
        std::erase(ports->second, g.id);
      }
    } else if (g.type == PW_TYPE_INTERFACE_Link) {
      std::optional<uint32_t> in = parseId(g.prop(PW_KEY_LINK_INPUT_NODE));
      std::optional<uint32_t> out = parseId(g.prop(PW_KEY_LINK_OUTPUT_NODE));
      if (!in || !out) return;
      if (added) {
        v.feeds[*in][g.id] = *out;
        v.feedsInto[*out][g.id] = *in;
      } else {
        if (auto feeds = v.feeds.find(*in); feeds != v.feeds.end()) feeds->second.erase(g.id);
        if (auto into = v.feedsInto.find(*out); into != v.feedsInto.end())
          into->second.erase(g.id);
      }
      v.dirty.insert(*in);  // a sink whose whole mix may be taken
      v.stale.insert(*in);
      // Our own links change no chain.
      if (in != self && *in != playersNodeId(playersNode)) v.touched.feeds.insert(*in);
    } else if (g.type == PW_TYPE_INTERFACE_Client) {
      judgeClient(g, added);
      // A stream whose process was not known may be known by its client now.
      if (added) {
        v.dirty.insert(v.unresolved.begin(), v.unresolved.end());
        for (uint32_t node : v.unresolved) v.staleFrom(node);
      }
    } else {
      return;
    }
  }
  soon();
}

void Capture::soon() {
  if (batch && !view.batchPending) {
    view.batchPending = true;
    pw_loop_signal_event(pw_thread_loop_get_loop(conn->loop), batch);
  }
}

bool Capture::takenFor(std::optional<int32_t> pid) {
  for (size_t i = 0; i < plan.taps.size(); ++i) {
    const TapSelection& tap = plan.taps[i];
    bool listed = pid && std::find(tap.pids.begin(), tap.pids.end(), *pid) != tap.pids.end();
    if (pid && !listed && i < treeRoots.size())
      for (int32_t root : treeRoots[i]) listed = listed || descendsFrom(*pid, root, &parents);
    if (listed != tap.exclusive) return true;
  }
  return false;
}

bool Capture::takes(const Global& node, uint32_t self) {
  if (node.type != PW_TYPE_INTERFACE_Node || node.id == self) return false;
  if (!is(node.prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio")) return false;
  // Until its first info a node's props, and so its process, are not known.
  if (!node.state) return false;
  if (view.reEmitters.count(node.id)) return false;
  // A stream's process, and whether it descends from a left-out one, are
  // judged once, when the stream appears: a process that is re-parented
  // later keeps the verdict, and /proc is not read again for it.
  auto known = view.byProcess.find(node.id);
  if (known != view.byProcess.end()) return known->second;
  std::optional<int32_t> pid = nodePid(conn->globals, node);
  bool taken = takenFor(pid);
  // A sandboxed PulseAudio client's claim is a PID of its sandbox's: left
  // out when a process that could have made it is.
  if (taken && pid)
    for (int32_t claimant : sandboxedClaimants(conn->globals, node, &sandboxed))
      taken = taken && takenFor(claimant);
  if (pid) {
    view.byProcess[node.id] = taken;
    view.unresolved.erase(node.id);
  } else {
    view.unresolved.insert(node.id);
  }
  return taken;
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
  if (proxy == nullptr) {
    view.dirty.insert(outNode);  // tried again with the next burst
    return;
  }
  auto* entry = new (pw_proxy_get_user_data(proxy))
      LinkEntry{this, ports, proxy, {}, {}, outNode, monotonicNanoseconds(), false, false};
  pw_proxy_add_listener(proxy, &entry->listener, &linkEvents, entry);
  pw_link_add_listener(reinterpret_cast<pw_link*>(proxy), &entry->linkListener, &linkInfoEvents,
                       entry);
  links[ports] = proxy;
  ++linksInto[inPort];
  armLinkCheck(kLinkCheckNs);
}

// A link the server refused, or that does not carry sound while what feeds
// it runs, is made again: the check runs while any link waits, and a second
// after a refusal (the server removes a refused link itself).
void Capture::armLinkCheck(long ns) {
  if (linkTimer == nullptr) return;
  timespec next{0, ns};
  pw_loop_update_timer(pw_thread_loop_get_loop(conn->loop), linkTimer, &next, nullptr, false);
}

void Capture::linkRefused(uint32_t outNode) {
  ++refusedLinks;
  view.dirty.insert(outNode);
  retryDue = true;
  pw_thread_loop_signal(conn->loop, false);
  armLinkCheck(kLinkRetryNs);
}

// Is the link owed sound now? Ours into our own node always are (the sinks'
// monitors, the players' node's); a player's once the player runs.
bool Capture::owesSound(uint32_t outNode) const {
  if (outNode == playersNodeId(playersNode)) return true;
  auto it = conn->globals.find(outNode);
  if (it == conn->globals.end()) return false;
  if (!is(it->second.prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio")) return true;
  return it->second.state == PW_NODE_STATE_RUNNING;
}

LinksState Capture::linksState() const {
  LinksState s;
  s.refused = refusedLinks;
  for (const auto& [ports, proxy] : links) {
    const LinkEntry* entry = entryOf(proxy);
    if (!entry->refused && !entry->active && owesSound(entry->outNode)) ++s.waiting;
  }
  return s;
}

void Capture::checkLinks() {
  if (stopped) return;
  const int64_t now = monotonicNanoseconds();
  std::vector<pw_proxy*> doomed;
  bool waiting = false;
  for (const auto& [ports, proxy] : links) {
    const LinkEntry* entry = entryOf(proxy);
    if (entry->refused ||
        (!entry->active && owesSound(entry->outNode) && now - entry->madeAt >= kLinkActiveLimitNs)) {
      doomed.push_back(proxy);
      view.dirty.insert(entry->outNode);
    } else if (!entry->active) {
      waiting = true;
    }
  }
  // Each proxy's destroy event takes it out of links; the next reconcile
  // makes them again (the players' node's monitors are relinked each time).
  for (pw_proxy* proxy : doomed) pw_proxy_destroy(proxy);
  if (!doomed.empty() || retryDue) {
    retryDue = false;
    reconcile();
  }
  if (waiting) armLinkCheck(kLinkCheckNs);
}

// Makes the view afresh from the registry mirror, every node to be judged.
void Capture::rebuildView() {
  GraphView fresh;
  fresh.everything = false;
  fresh.byProcess = std::move(view.byProcess);
  for (const auto& [id, g] : conn->globals) {
    if (g.type == PW_TYPE_INTERFACE_Node) {
      fresh.dirty.insert(id);
      if (const std::string* group = g.prop(PW_KEY_NODE_LINK_GROUP))
        fresh.groups[*group].insert(id);
      const std::string* name = g.prop(PW_KEY_NODE_NAME);
      if (name && startsWith(g.prop(PW_KEY_MEDIA_CLASS), "Audio/")) fresh.devicesByName[*name] = id;
    } else if (g.type == PW_TYPE_INTERFACE_Port) {
      if (std::optional<uint32_t> node = parseId(g.prop(PW_KEY_NODE_ID)))
        fresh.portsOf[*node].push_back(id);
    } else if (g.type == PW_TYPE_INTERFACE_Link) {
      std::optional<uint32_t> in = parseId(g.prop(PW_KEY_LINK_INPUT_NODE));
      std::optional<uint32_t> out = parseId(g.prop(PW_KEY_LINK_OUTPUT_NODE));
      if (in && out) {
        fresh.feeds[*in][id] = *out;
        fresh.feedsInto[*out][id] = *in;
        fresh.stale.insert(*in);
      }
    }
  }
  // Verdicts of nodes that are gone.
  for (auto it = fresh.byProcess.begin(); it != fresh.byProcess.end();)
    it = conn->globals.count(it->first) ? std::next(it) : fresh.byProcess.erase(it);
  view = std::move(fresh);
  for (const auto& [id, g] : conn->globals)
    if (g.type == PW_TYPE_INTERFACE_Client)
      judgeClient(g, true);
    else if (g.type == PW_TYPE_INTERFACE_Link)
      dropIfForeign(g);  // made before our node was known by its id
}

void GraphView::forgetReads(uint32_t member) {
  auto reads = chainReads.find(member);
  if (reads == chainReads.end()) return;
  auto drop = [member](auto& readers, const auto& what) {
    for (const auto& key : what) {
      auto it = readers.find(key);
      if (it == readers.end()) continue;
      it->second.erase(member);
      if (it->second.empty()) readers.erase(it);
    }
  };
  drop(nodeReaders, reads->second.nodes);
  drop(feedReaders, reads->second.feeds);
  drop(keyReaders, reads->second.keys);
  chainReads.erase(reads);
}

// Judges again the link groups' playback members whose verdict read what
// changed (all of them at start); those whose verdict changed are linked
// anew.
void Capture::findReEmitters() {
  GraphView& v = view;
  std::set<uint32_t> again;
  auto readersOf = [&again](const auto& readers, const auto& what) {
    for (const auto& key : what) {
      auto it = readers.find(key);
      if (it != readers.end()) again.insert(it->second.begin(), it->second.end());
    }
  };
  if (v.allChains) {
    for (const auto& [group, members] : v.groups) again.insert(members.begin(), members.end());
  } else {
    readersOf(v.nodeReaders, v.touched.nodes);
    readersOf(v.feedReaders, v.touched.feeds);
    readersOf(v.keyReaders, v.touched.keys);
    // A group that gained or lost a member: each member is judged again.
    for (const std::string& key : v.touched.keys) {
      if (key.rfind(kGroupKey, 0) != 0) continue;
      auto members = v.groups.find(key.substr(kGroupKey.size()));
      if (members != v.groups.end()) again.insert(members->second.begin(), members->second.end());
    }
  }
  v.allChains = false;
  v.touched = {};
  for (uint32_t id : again) {
    v.forgetReads(id);
    auto it = conn->globals.find(id);
    bool was = v.reEmitters.count(id) != 0, found = false;
    if (it != conn->globals.end() &&
        is(it->second.prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio")) {
      GraphView::ChainReads& reads = v.chainReads[id];
      // A verdict of its own for each member: what it read is all it rests on.
      found = Chains(conn->globals, v, &reads).reEmits(it->second);
      for (uint32_t node : reads.nodes) v.nodeReaders[node].insert(id);
      for (uint32_t node : reads.feeds) v.feedReaders[node].insert(id);
      for (const std::string& key : reads.keys) v.keyReaders[key].insert(id);
    }
    if (found == was) continue;
    if (found)
      v.reEmitters.insert(id);
    else
      v.reEmitters.erase(id);
    v.dirty.insert(id);
    v.staleFrom(id);
  }
}

std::optional<uint32_t> Capture::inputPort(uint32_t k) const {
  return k < kMixFirst ? view.playerInputs[k] : view.inputs[k];
}

uint32_t Capture::inputNode(uint32_t k, uint32_t self) const {
  return k < kMixFirst ? playersNodeId(playersNode) : self;
}

// Finds our input ports and the players' node's, by their positions, as
// they come. Are they all there?
bool Capture::findInputs(uint32_t self) {
  auto all = [&] {
    for (uint32_t k = 0; k < kFoldedCount; ++k)
      if (!view.inputs[k] || (k < kMixFirst && (!view.playerInputs[k] || !view.playerMonitors[k])))
        return false;
    return !plan.mainDevice || view.inClock;
  };
  if (view.inputsFound) return true;
  const uint32_t players = playersNodeId(playersNode);
  for (uint32_t node : {self, players}) {
    auto ports = view.portsOf.find(node);
    if (ports == view.portsOf.end()) continue;
    for (uint32_t id : ports->second) {
      auto it = conn->globals.find(id);
      if (it == conn->globals.end()) continue;
      const Global& port = it->second;
      const bool in = is(port.prop(PW_KEY_PORT_DIRECTION), "in");
      const std::string* channel = port.prop(PW_KEY_AUDIO_CHANNEL);
      for (uint32_t k = 0; k < kFoldedCount; ++k) {
        if (!is(channel, foldedInput(k).position)) continue;
        if (node == self && in) view.inputs[k] = id;
        if (node == players && k < kMixFirst) (in ? view.playerInputs : view.playerMonitors)[k] = id;
      }
      if (node == self && in && is(channel, kClockInput.position)) view.inClock = id;
    }
  }
  view.inputsFound = all();
  if (view.inputsFound) pw_thread_loop_signal(conn->loop, false);
  return view.inputsFound;
}

// Links each monitor of the players' node into our input of its position
// while the players are taken or heard and something is linked into the
// node's input of that position; drops the link otherwise.
void Capture::relinkPlayersNode(uint32_t self) {
  const uint32_t players = playersNodeId(playersNode);
  const bool wanted = taking == Taking::kPlayers || heard == Taking::kPlayers;
  for (uint32_t k = 0; k < kMixFirst; ++k) {
    const uint32_t monitor = *view.playerMonitors[k], ours = *view.inputs[k];
    if (wanted && linksInto.count(*view.playerInputs[k])) {
      link(players, monitor, self, ours);
    } else if (auto it = links.find({monitor, ours}); it != links.end()) {
      pw_proxy_destroy(it->second);  // its destroy event takes it out of links
    }
  }
}

// Links the output ports of a node we take to our inputs of their positions
// (see PortInputs), or a sink's monitor to the whole mix's inputs, as
// `taking` asks, and drops our links from one we do not take (a loopback
// found to re-emit) and from ports that now feed another input or none;
// the links of what is heard stay until a switch is over. The main device's
// monitor goes to our clock input.
void Capture::relinkNode(uint32_t nodeId, uint32_t self, bool* clockLinked) {
  auto node = conn->globals.find(nodeId);
  if (node == conn->globals.end() || nodeId == playersNodeId(playersNode)) return;
  const std::optional<uint32_t>& inClock = view.inClock;
  bool mainSink = plan.mainDevice && is(node->second.prop(PW_KEY_MEDIA_CLASS), "Audio/Sink") &&
                  is(node->second.prop(PW_KEY_NODE_NAME), plan.mainDevice->c_str());
  bool taken = takes(node->second, self);
  const bool switching = taking != heard;
  // The main device's whole mix is linked also while nothing plays into it,
  // so that no player's first sound waits for a link.
  const bool mix = mixOf(nodeId, self) && (mainSink || playedInto(nodeId));
  std::vector<const Global*> outputs = outputPorts(conn->globals, view, nodeId);
  PortInputs choice(node->second, outputs);
  std::vector<pw_proxy*> doomed;
  for (const Global* port : outputs) {
    const uint32_t id = port->id;
    bool monitor = is(port->prop(PW_KEY_PORT_MONITOR), "true");
    if (inClock && !*clockLinked && monitor && mainSink) {
      link(nodeId, id, self, *inClock);
      *clockLinked = true;
    }
    uint32_t feeding = 0, keeping = 0;  // a bit for each input, see kFoldedCount
    if (monitor) {
      uint32_t bit = mixInputOf(port->prop(PW_KEY_AUDIO_CHANNEL));
      if (mix && taking == Taking::kMix) feeding = bit;
      if (switching && heard == Taking::kMix) keeping = bit;
    } else if (taken) {
      uint32_t inputs = choice.inputsOf(*port);
      if (taking == Taking::kPlayers) feeding = inputs;
      if (switching && heard == Taking::kPlayers) keeping = inputs;
    }
    // A port that feeds a front input may be linked to a spare of its side.
    uint32_t may = 0, linked = 0;
    for (uint32_t k = 0; k < kInputCount; ++k)
      if ((feeding | keeping) >> k & 1) may |= sideOfInput(k);
    may |= (feeding | keeping) & ~kPlayerBits;
    for (auto it = links.lower_bound({id, 0}); it != links.end() && it->first.first == id; ++it) {
      if (inClock && it->first.second == *inClock) continue;
      bool wanted = false;
      for (uint32_t k = 0; k < kFoldedCount; ++k) {
        if (inputPort(k) != it->first.second) continue;
        wanted = may >> k & 1;
        linked |= 1u << k;
      }
      if (!wanted) doomed.push_back(it->second);
    }
    for (uint32_t k = 0; k < kFoldedCount; ++k) {
      if (!(feeding >> k & 1)) continue;
      const uint32_t side = k < kInputCount ? sideOfInput(k) : 1u << k;
      if (linked & side) continue;
      // The first input of the side that still mixes another link.
      for (uint32_t to = 0; to < kFoldedCount; ++to) {
        if (!(side >> to & 1)) continue;
        auto count = linksInto.find(*inputPort(to));
        if (count != linksInto.end() && count->second >= kLinksPerInput) continue;
        link(nodeId, id, inputNode(to, self), *inputPort(to));
        break;
      }
    }
  }
  // Each proxy's destroy event takes it out of links.
  for (pw_proxy* proxy : doomed) pw_proxy_destroy(proxy);
}

// Do the links of what is taken all carry sound, the players' node's too?
bool Capture::switchReady() const {
  const uint32_t bits = taking == Taking::kMix ? kMixBits : kPlayerBits;
  for (const auto& [ports, proxy] : links)
    for (uint32_t k = 0; k < kFoldedCount; ++k)
      if ((bits >> k & 1) && (inputPort(k) == ports.second || view.inputs[k] == ports.second) &&
          !isActive(proxy))
        return false;
  return true;
}

// The data thread folds what is taken from now on; the next batch drops the
// links of what was heard before.
void Capture::hear(Taking what) {
  heard = what;
  timespec off{};
  pw_loop_update_timer(pw_thread_loop_get_loop(conn->loop), switchTimer, &off, nullptr, false);
  for (const auto& [node, ports] : view.portsOf) view.dirty.insert(node);
  soon();
}

// Links every output port of every playback stream we take to our inputs of
// its position, or the whole mix of the sinks they play into, and the main
// device's monitor to our clock input, and drops our links from streams no
// longer taken. Runs once for each burst of registry changes (new nodes,
// ports, clients, links), and looks only at the nodes they touch, so
// streams that start later are taken at a cost that does not grow with the
// graph.
void Capture::reconcile() {
  view.batchPending = false;
  struct Forget {
    Parents& parents;
    Sandboxed& sandboxed;
    ~Forget() {
      parents.clear();
      sandboxed.clear();
    }
  } forget{parents, sandboxed};
  if (stopped || filter == nullptr) return;
  uint32_t self = pw_filter_get_node_id(filter);
  if (self == SPA_ID_INVALID) return;
  if (view.everything) rebuildView();

  if (!findInputs(self)) return;  // not there yet

  if (view.allChains || !view.touched.nodes.empty() || !view.touched.feeds.empty() ||
      !view.touched.keys.empty())
    findReEmitters();
  bool leaks = false;
  Taking wanted = whatToTake(self, &leaks);
  if (wanted != taking) {
    taking = wanted;
    for (const auto& [node, ports] : view.portsOf) view.dirty.insert(node);
    // The new links are heard once they all carry sound, or after this long.
    timespec limit{0, kSwitchLimitNs};
    pw_loop_update_timer(pw_thread_loop_get_loop(conn->loop), switchTimer, &limit, nullptr, false);
  }
  // With no link yet there is nothing to switch from.
  if (taking != heard && links.empty()) hear(taking);
  bool clockLinked = view.inClock && linksInto.count(*view.inClock);
  std::set<uint32_t> dirty;
  dirty.swap(view.dirty);
  for (uint32_t node : dirty) relinkNode(node, self, &clockLinked);
  relinkPlayersNode(self);
  // A process we leave out plays into a whole mix we hear: the players' own
  // links are heard at once, whether or not they all carry sound yet.
  if (taking != heard && (leaks || switchReady())) hear(taking);

  // The data thread folds the inputs of what is heard that links lead into.
  uint32_t linked = 0;
  for (uint32_t k = 0; k < kFoldedCount; ++k) linked |= uint32_t(linksInto.count(*view.inputs[k])) << k;
  folded.store(linked & (heard == Taking::kMix ? kMixBits : kPlayerBits), std::memory_order_relaxed);
}

}  // namespace pwb
