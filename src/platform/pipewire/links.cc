// SPDX-License-Identifier: MIT
// The links of a capture, made by us and owned by our client: from the
// output ports of every playback stream its taps take to the players' node's
// input of the port's position, from that node's monitors to our inputs of
// theirs, or from the sinks' monitors to the whole mix's inputs, and from
// the main device's monitor to our clock input. What to link is the graph
// rules' answer (graph_rules.h) on a snapshot of the registry mirror; this
// side makes and drops the links that answer asks for.
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/pipewire/capture_internal.h"
#include "platform/pipewire/channels.h"
#include "platform/pipewire/graph.h"
#include "platform/pipewire/processes.h"

namespace pwb {
namespace {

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
  const uint32_t self = ownNode.nodeId();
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
    if (g.type == PW_TYPE_INTERFACE_Node) {
      v.forgetMix(g.id);
      if (added) {
        v.dirty.insert(g.id);
        if (is(g.prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio")) {
          if (!v.kept.count(g.id)) v.unjudged.insert(g.id);
          v.startedAt.emplace(g.id, monotonicNanoseconds());
        }
      } else {
        v.dirty.erase(g.id);
        v.kept.erase(g.id);
        v.unjudged.erase(g.id);
        v.startedAt.erase(g.id);
      }
    } else if (g.type == PW_TYPE_INTERFACE_Port) {
      std::optional<uint32_t> node = parseId(g.prop(PW_KEY_NODE_ID));
      if (!node) return;
      v.forgetMix(*node);
      if (added) v.dirty.insert(*node);
    } else if (g.type == PW_TYPE_INTERFACE_Link) {
      std::optional<uint32_t> in = parseId(g.prop(PW_KEY_LINK_INPUT_NODE));
      if (!in || !parseId(g.prop(PW_KEY_LINK_OUTPUT_NODE))) return;
      v.mixStands.erase(*in);
      v.dirty.insert(*in);  // a sink whose whole mix may be taken
    } else if (g.type == PW_TYPE_INTERFACE_Client) {
      // Judged as its info comes, again with each change of it.
      v.keptClients.erase(g.id);
      if (added)
        v.unjudged.insert(g.id);
      else
        v.unjudged.erase(g.id);
    } else {
      return;
    }
    v.index.note(g, added);
  }
  soon();
}

void Capture::soon() {
  if (batch && !view.batchPending) {
    view.batchPending = true;
    pw_loop_signal_event(pw_thread_loop_get_loop(conn->loop), batch);
  }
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

// Makes the view afresh from the registry mirror, every node to be linked.
void Capture::rebuildView() {
  GraphView fresh;
  fresh.everything = false;
  fresh.index = indexOf(conn->globals);
  // Verdicts of nodes that are gone go, and so do their starts.
  for (const auto& [id, taken] : view.kept)
    if (conn->globals.count(id)) fresh.kept.emplace(id, taken);
  for (const auto& [id, at] : view.startedAt)
    if (conn->globals.count(id)) fresh.startedAt.emplace(id, at);
  for (const auto& [id, g] : conn->globals)
    if (g.type == PW_TYPE_INTERFACE_Node) fresh.dirty.insert(id);
  for (uint32_t id : fresh.index.playback)
    if (!fresh.kept.count(id)) fresh.unjudged.insert(id);
  fresh.unjudged.insert(fresh.index.clients.begin(), fresh.index.clients.end());
  view = std::move(fresh);
  for (const auto& [id, g] : conn->globals)
    if (g.type == PW_TYPE_INTERFACE_Link) dropIfForeign(g);  // made before our node was known by its id
}

GraphSnapshot Capture::snapshot(uint32_t self) {
  GraphSnapshot s;
  s.globals = &conn->globals;
  s.index = &view.index;
  s.captureNode = self;
  s.playersNode = playersNodeId(playersNode);
  s.mainDevice = plan.mainDevice;
  s.self = getpid();
  s.parent = getppid();
  s.serverPidsOurs = serverPidsOurs();
  for (size_t i = 0; i < plan.taps.size(); ++i) {
    TapRule& tap = s.taps.emplace_back();
    tap.pids = plan.taps[i].pids;
    tap.exclusive = plan.taps[i].exclusive;
    if (i < treeRoots.size()) tap.treeRoots = treeRoots[i];
  }
  // The players in their first moments; the next reconcile is due when the
  // first of them ends.
  const int64_t now = monotonicNanoseconds();
  int64_t next = 0;
  for (auto it = view.startedAt.begin(); it != view.startedAt.end();) {
    const int64_t left = it->second + kStartingNs - now;
    if (left <= 0) {
      it = view.startedAt.erase(it);
      continue;
    }
    s.starting.insert(it->first);
    if (next == 0 || left < next) next = left;
    ++it;
  }
  if (next > 0 && startingTimer) {
    timespec at{time_t(next / 1'000'000'000), long(next % 1'000'000'000)};
    pw_loop_update_timer(pw_thread_loop_get_loop(conn->loop), startingTimer, &at, nullptr, false);
  }
  // Lent for the reconcile: judge() gives them back.
  s.kept = std::move(view.kept);
  s.keptClients = std::move(view.keptClients);
  return s;
}

// Asks the rules what to take: reads /proc for the streams and clients not
// judged before, keeps the verdicts that are known, and links again the
// streams whose verdict changed.
void Capture::judge(uint32_t self, GraphSnapshot* s) {
  bool sandboxesRead = false;
  for (uint32_t id : view.unjudged) {
    const Global* g = s->find(id);
    // A re-emitter's process is not asked for.
    if (g && id != self &&
        (g->type == PW_TYPE_INTERFACE_Client || (g->state && !reEmits(*s, *g))))
      readProcessFacts(s, *g, &sandboxesRead);
  }
  GraphAnswer answer = judgeStreams(*s);
  for (auto it = view.unjudged.begin(); it != view.unjudged.end();) {
    const uint32_t id = *it;
    bool judged = false;
    if (view.index.clients.count(id)) {
      s->keptClients.emplace(id, answer.leftOutClients.count(id) != 0);
      judged = true;
    } else if (auto verdict = answer.streams.find(id); verdict != answer.streams.end()) {
      const StreamVerdict::Kind kind = verdict->second.kind;
      // Only its process's verdict is kept: whether it is routed is judged
      // again each time.
      judged = verdict->second.known &&
               (kind == StreamVerdict::kTaken || kind == StreamVerdict::kUnrouted ||
                kind == StreamVerdict::kLeftOut);
      if (judged) s->kept.emplace(id, kind != StreamVerdict::kLeftOut);
    } else {
      judged = true;  // gone, or no playback stream
    }
    it = judged ? view.unjudged.erase(it) : std::next(it);
  }
  // The streams whose verdict changed, both maps in order.
  auto was = view.answer.streams.begin();
  for (const auto& [id, verdict] : answer.streams) {
    while (was != view.answer.streams.end() && was->first < id) ++was;
    if (was == view.answer.streams.end() || was->first != id || was->second.kind != verdict.kind) {
      view.dirty.insert(id);
      view.forgetMix(id);
    }
  }
  chooseTaking(*s, &answer, &view.mixStands);
  view.answer = std::move(answer);
  // Back to the view, which lends them to the next snapshot.
  view.kept = std::move(s->kept);
  view.keptClients = std::move(s->keptClients);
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
    auto ports = view.index.portsOf.find(node);
    if (ports == view.index.portsOf.end()) continue;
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
void Capture::relinkNode(const GraphSnapshot& s, uint32_t nodeId, bool* clockLinked) {
  const Global* node = s.find(nodeId);
  if (node == nullptr || nodeId == s.playersNode) return;
  const uint32_t self = s.captureNode;
  const std::optional<uint32_t>& inClock = view.inClock;
  const bool mainSink = isMainSink(s, *node);
  const bool switching = taking != heard;
  std::vector<const Global*> outputs = outputPortsOf(s, nodeId);
  std::vector<pw_proxy*> doomed;
  for (const Global* port : outputs) {
    const uint32_t id = port->id;
    bool monitor = is(port->prop(PW_KEY_PORT_MONITOR), "true");
    if (inClock && !*clockLinked && monitor && mainSink) {
      link(nodeId, id, self, *inClock);
      *clockLinked = true;
    }
    // A bit for each input, see kFoldedCount: those it feeds as the rules
    // answer, and while a switch waits those of what is heard, whose links
    // stay until it is over.
    const uint32_t feeding = portFeeds(s, view.answer, *node, *port, taking);
    uint32_t keeping = 0;
    if (switching && monitor && heard == Taking::kMix)
      keeping = mixInputOf(port->prop(PW_KEY_AUDIO_CHANNEL));
    else if (switching && !monitor && heard == Taking::kPlayers)
      keeping = portFeeds(s, view.answer, *node, *port, heard);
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
  for (const auto& [node, ports] : view.index.portsOf) view.dirty.insert(node);
  soon();
}

// Links every output port of every playback stream we take to our inputs of
// its position, or the whole mix of the sinks they play into, and the main
// device's monitor to our clock input, and drops our links from streams no
// longer taken. Runs once for each burst of registry changes (new nodes,
// ports, clients, links): the rules judge the whole graph again, which
// reads /proc only for the streams and clients not judged before, and only
// the nodes the burst touched, or whose verdict changed, are linked again.
void Capture::reconcile() {
  view.batchPending = false;
  if (stopped || ownNode.filter == nullptr) return;
  uint32_t self = ownNode.nodeId();
  if (self == SPA_ID_INVALID) return;
  if (view.everything) rebuildView();

  if (!findInputs(self)) return;  // not there yet

  GraphSnapshot s = snapshot(self);
  judge(self, &s);
  const Taking wanted = view.answer.taking;
  if (wanted != taking) {
    taking = wanted;
    for (const auto& [node, ports] : view.index.portsOf) view.dirty.insert(node);
    // The new links are heard once they all carry sound, or after this long.
    timespec limit{0, kSwitchLimitNs};
    pw_loop_update_timer(pw_thread_loop_get_loop(conn->loop), switchTimer, &limit, nullptr, false);
  }
  // With no link yet there is nothing to switch from.
  if (taking != heard && links.empty()) hear(taking);
  bool clockLinked = view.inClock && linksInto.count(*view.inClock);
  std::set<uint32_t> dirty;
  dirty.swap(view.dirty);
  for (uint32_t node : dirty) relinkNode(s, node, &clockLinked);
  relinkPlayersNode(self);
  // A process we leave out plays into a whole mix we hear: the players' own
  // links are heard at once, whether or not they all carry sound yet.
  if (taking != heard && (view.answer.leaks || switchReady())) hear(taking);

  // The data thread folds the inputs of what is heard that links lead into.
  uint32_t linked = 0;
  for (uint32_t k = 0; k < kFoldedCount; ++k) linked |= uint32_t(linksInto.count(*view.inputs[k])) << k;
  path.folded.store(linked & (heard == Taking::kMix ? kMixBits : kPlayerBits), std::memory_order_relaxed);
}

}  // namespace pwb
