// SPDX-License-Identifier: MIT
#include "platform/pipewire/graph_rules.h"

#include <algorithm>

#include "platform/pipewire/channels.h"

namespace pwb {
namespace {

bool isPlayback(const Global& node) {
  return is(node.prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio");
}

std::optional<int32_t> parsePid(const std::string* text) {
  std::optional<int32_t> pid = parseNumber<int32_t>(text);
  if (pid && *pid <= 0) return std::nullopt;
  return pid;
}

const Global* clientOf(const GraphSnapshot& s, const Global& node) {
  std::optional<uint32_t> id = parseId(node.prop(PW_KEY_CLIENT_ID));
  if (!id) return nullptr;
  const Global* client = s.find(*id);
  return client && client->type == PW_TYPE_INTERFACE_Client ? client : nullptr;
}

// A chain of parents longer than this is a loop of PIDs reused while they
// were read.
constexpr int kDeepestTree = 4096;

// Follows sound back through the graph to find whether what a node gives
// out is playback (see reEmits).
class Chains {
 public:
  explicit Chains(const GraphSnapshot& s) : s_(s) {}

  bool groupRecordsPlayback(const std::string& group, uint32_t but) {
    auto members = s_.index->groups.find(group);
    if (members == s_.index->groups.end()) return false;
    for (uint32_t id : members->second) {
      if (id == but) continue;
      const Global* member = s_.find(id);
      if (member == nullptr) continue;
      const std::string* mediaClass = member->prop(PW_KEY_MEDIA_CLASS);
      if (startsWith(mediaClass, "Audio/Sink")) return true;
      if (is(mediaClass, "Stream/Input/Audio") && fedPlayback(*member)) return true;
    }
    return false;
  }

 private:
  // Does a node give out playback?
  bool givesPlayback(uint32_t id) {
    auto known = memo_.find(id);
    if (known != memo_.end()) return known->second;
    memo_[id] = false;  // a chain that loops back on itself adds nothing
    const Global* node = s_.find(id);
    bool gives = false;
    if (node && node->type == PW_TYPE_INTERFACE_Node) {
      const std::string* mediaClass = node->prop(PW_KEY_MEDIA_CLASS);
      if (startsWith(mediaClass, "Audio/Sink") || isPlayback(*node)) {
        gives = true;  // a sink gives out, on its monitor, what is played into it
      } else if (startsWith(mediaClass, "Audio/Source")) {
        const std::string* group = node->prop(PW_KEY_NODE_LINK_GROUP);
        gives = fedPlayback(*node) || (group && groupRecordsPlayback(*group, id));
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
        auto named = s_.index->devicesByName.find(*target);
        if (named != s_.index->devicesByName.end()) id = named->second;
      }
      if (id && givesPlayback(*id)) return true;
    }
    auto feeds = s_.index->feeds.find(node.id);
    if (feeds != s_.index->feeds.end())
      for (const auto& [link, from] : feeds->second)
        if (givesPlayback(from)) return true;
    return false;
  }

  const GraphSnapshot& s_;
  std::map<uint32_t, bool> memo_;
};

// Does each of a player's ports carry its own position, front left or
// right, as the sink's monitor has them? Not a mono port (a stream that
// keeps its one channel is linked to one side only, and we take it on
// both), nor a position PipeWire made up for the sink.
bool onSinkPositions(const Global& player, const std::vector<const Global*>& ports) {
  for (const Global* port : ports)
    if (!mixInputOf(port->prop(PW_KEY_AUDIO_CHANNEL))) return false;
  return PortInputs(player, ports).takesEveryPort();
}

// May the whole mix of node stand for what comes into it (see chooseTaking)?
bool mixStands(const GraphSnapshot& s, const GraphAnswer& answer, const Global& to,
               const std::map<uint32_t, uint32_t>& feeds) {
  if (to.id == s.captureNode || to.id == s.playersNode) return true;
  const bool sink = startsWith(to.prop(PW_KEY_MEDIA_CLASS), "Audio/Sink");
  bool played = false;
  for (const auto& [link, out] : feeds) {
    const Global* node = s.find(out);
    if (node == nullptr) continue;
    if (!isPlayback(*node) || !sink) {
      // Sound other than playback in a sink, or playback into something else.
      if (sink || isPlayback(*node)) return false;
      continue;
    }
    played = true;
    if (!node->state) continue;  // judged once its first info came
    if (!answer.takes(out)) return false;
    if (!onSinkPositions(*node, outputPortsOf(s, out))) return false;
  }
  return !played || stereoMix(s, to.id);
}

}  // namespace

std::optional<int32_t> ownPidOf(const GraphSnapshot& s, const Global& client) {
  if (!s.serverPidsOurs) return std::nullopt;
  // The mirror reads it once, as the client's info comes.
  if (client.ownPidRead) return client.ownPid;
  std::optional<int32_t> verified = parsePid(client.prop(PW_KEY_SEC_PID));
  if (!verified) return std::nullopt;
  auto facts = s.processes.find(*verified);
  if (facts != s.processes.end() && facts->second.runsPipeWire) return std::nullopt;
  return verified;
}

std::optional<int32_t> clientPidOf(const GraphSnapshot& s, const Global& client) {
  if (auto own = ownPidOf(s, client)) return own;
  if (auto claimed = parsePid(client.prop(PW_KEY_APP_PROCESS_ID))) return claimed;
  if (!s.serverPidsOurs) return std::nullopt;
  return parsePid(client.prop(PW_KEY_SEC_PID));
}

std::optional<int32_t> nodePidOf(const GraphSnapshot& s, const Global& node) {
  const Global* client = clientOf(s, node);
  if (client) {
    if (auto own = ownPidOf(s, *client)) return own;
  }
  // A bridge's stream names the process it plays for; so does a node whose
  // client is unknown.
  if (auto claimed = parsePid(node.prop(PW_KEY_APP_PROCESS_ID))) return claimed;
  if (client) return clientPidOf(s, *client);
  return std::nullopt;
}

std::vector<int32_t> claimantsOf(const GraphSnapshot& s, const Global& node) {
  std::vector<int32_t> found;
  const Global* client = node.type == PW_TYPE_INTERFACE_Client ? &node : nullptr;
  if (const Global* its = clientOf(s, node)) client = its;
  // Only a bridge's clients: it states the PID its own client claimed.
  if (client == nullptr || ownPidOf(s, *client) || !s.serverPidsOurs) return found;
  std::optional<int32_t> pid = parsePid(node.prop(PW_KEY_APP_PROCESS_ID));
  if (!pid) pid = parsePid(client->prop(PW_KEY_APP_PROCESS_ID));
  if (!pid) return found;
  const std::string* binary = node.prop(PW_KEY_APP_PROCESS_BINARY);
  if (binary == nullptr) binary = client->prop(PW_KEY_APP_PROCESS_BINARY);
  // pipewire-pulse read it from the connecting process's own sandbox.
  const std::string* app = client->prop("pipewire.access.portal.app_id");
  for (const auto& [outer, facts] : s.processes) {
    if (facts.nspid.size() < 2 || facts.nspid.back() != *pid) continue;
    // A program it does not run is some other sandbox's process of that PID.
    if (binary && facts.program && *facts.program != *binary) continue;
    // Nor is one of another Flatpak application.
    if (app && facts.flatpak && *facts.flatpak != *app) continue;
    found.push_back(outer);
  }
  return found;
}

bool descendsFrom(const GraphSnapshot& s, int32_t pid, int32_t ancestor) {
  if (pid <= 0 || ancestor <= 0 || pid == ancestor) return false;
  for (int depth = 0; depth < kDeepestTree && pid > 1; ++depth) {
    auto facts = s.processes.find(pid);
    if (facts == s.processes.end() || facts->second.parent < 0) return false;
    if (facts->second.parent == ancestor) return true;
    pid = facts->second.parent;
  }
  return false;
}

std::vector<int32_t> treeRootsOf(const GraphSnapshot& s, const std::vector<int32_t>& pids) {
  std::vector<int32_t> roots;
  // Ours starts no process, so no stream's ancestors are read for it; PID 1
  // holds every process, also when it is our parent.
  for (int32_t pid : pids)
    if (pid != s.self && pid > 1 && !descendsFrom(s, s.parent, pid)) roots.push_back(pid);
  return roots;
}

bool takenFor(const GraphSnapshot& s, std::optional<int32_t> pid) {
  for (const TapRule& tap : s.taps) {
    bool listed = pid && std::find(tap.pids.begin(), tap.pids.end(), *pid) != tap.pids.end();
    if (pid && !listed)
      for (int32_t root : tap.treeRoots) listed = listed || descendsFrom(s, *pid, root);
    if (listed != tap.exclusive) return true;
  }
  return false;
}

bool clientLeftOut(const GraphSnapshot& s, const Global& client) {
  std::optional<int32_t> pid = clientPidOf(s, client);
  bool leftOut = pid && *pid != s.self && !takenFor(s, pid);
  if (pid && !leftOut)
    for (int32_t claimant : claimantsOf(s, client)) leftOut = leftOut || !takenFor(s, claimant);
  return leftOut;
}

bool routed(const GraphSnapshot& s, uint32_t stream) {
  auto into = s.index->feedsInto.find(stream);
  if (into == s.index->feedsInto.end()) return false;
  for (const auto& [link, to] : into->second) {
    if (to == s.captureNode || to == s.playersNode) continue;
    const Global* node = s.find(to);
    if (node == nullptr) continue;
    const std::string* mediaClass = node->prop(PW_KEY_MEDIA_CLASS);
    if (!is(mediaClass, "Private/Capture/Audio") && !is(mediaClass, "Private/Mix/Audio"))
      return true;
  }
  return false;
}

bool reEmits(const GraphSnapshot& s, const Global& stream) {
  const std::string* group = stream.prop(PW_KEY_NODE_LINK_GROUP);
  // A verdict of its own for each stream: a chain that loops is cut where
  // this one's walk entered it.
  return group != nullptr && Chains(s).groupRecordsPlayback(*group, stream.id);
}

GraphAnswer judgeGraph(const GraphSnapshot& s) {
  GraphAnswer answer = judgeStreams(s);
  chooseTaking(s, &answer);
  return answer;
}

GraphAnswer judgeStreams(const GraphSnapshot& s) {
  GraphAnswer answer;
  for (uint32_t id : s.index->clients) {
    const Global* client = s.find(id);
    if (client == nullptr) continue;
    auto kept = s.keptClients.find(id);
    if (kept != s.keptClients.end() ? kept->second : clientLeftOut(s, *client))
      answer.leftOutClients.insert(id);
  }
  for (uint32_t id : s.index->playback) {
    const Global* stream = s.find(id);
    if (stream == nullptr || id == s.captureNode) continue;
    const Global& g = *stream;
    StreamVerdict& verdict = answer.streams[id];
    if (reEmits(s, g)) {
      verdict.kind = StreamVerdict::kReEmitter;
      continue;
    }
    // Until its first info a node's props, and so its process, are not known.
    if (!g.state) continue;
    bool taken;
    if (auto kept = s.kept.find(id); kept != s.kept.end()) {
      taken = kept->second;
      verdict.known = true;
    } else {
      std::optional<int32_t> pid = nodePidOf(s, g);
      taken = takenFor(s, pid);
      // A sandboxed PulseAudio client's claim is a PID of its sandbox's: left
      // out when a process that could have made it is.
      if (taken && pid)
        for (int32_t claimant : claimantsOf(s, g)) taken = taken && takenFor(s, claimant);
      verdict.known = pid.has_value();
    }
    verdict.kind = !taken ? StreamVerdict::kLeftOut
                   : routed(s, id) || s.starting.count(id) ? StreamVerdict::kTaken
                                                           : StreamVerdict::kUnrouted;
  }
  return answer;
}

void chooseTaking(const GraphSnapshot& s, GraphAnswer* answer,
                  std::map<uint32_t, bool>* known) {
  // A player we leave out that plays into a sink.
  answer->leaks = false;
  for (const auto& [id, verdict] : answer->streams) {
    if (verdict.kind != StreamVerdict::kLeftOut) continue;
    auto into = s.index->feedsInto.find(id);
    if (into == s.index->feedsInto.end()) continue;
    for (const auto& [link, to] : into->second) {
      const Global* node = s.find(to);
      if (node && startsWith(node->prop(PW_KEY_MEDIA_CLASS), "Audio/Sink")) answer->leaks = true;
    }
  }
  // A client of a process we leave out can start a stream in any sink at
  // any moment, and its first sound would be in that sink's whole mix before
  // we could follow: while one is there, the players are taken one by one.
  answer->taking = Taking::kPlayers;
  if (!answer->leftOutClients.empty()) return;
  bool mix = true;
  for (const auto& [to, feeds] : s.index->feeds) {
    const Global* node = s.find(to);
    if (feeds.empty() || node == nullptr) continue;
    if (known == nullptr) {
      if (!mixStands(s, *answer, *node, feeds)) return;
      continue;
    }
    auto it = known->find(to);
    if (it == known->end()) it = known->emplace(to, mixStands(s, *answer, *node, feeds)).first;
    mix = mix && it->second;
  }
  if (mix) answer->taking = Taking::kMix;
}

std::vector<const Global*> outputPortsOf(const GraphSnapshot& s, uint32_t node) {
  std::vector<const Global*> outputs;
  auto ports = s.index->portsOf.find(node);
  if (ports == s.index->portsOf.end()) return outputs;
  for (uint32_t id : ports->second) {
    const Global* port = s.find(id);
    if (port && is(port->prop(PW_KEY_PORT_DIRECTION), "out")) outputs.push_back(port);
  }
  return outputs;
}

uint32_t mixInputOf(const std::string* channel) {
  if (is(channel, "FL")) return 1u << kMixFirst;
  if (is(channel, "FR")) return 1u << (kMixFirst + 1);
  return 0;
}

bool stereoMix(const GraphSnapshot& s, uint32_t id) {
  const Global* node = s.find(id);
  if (id == s.captureNode || node == nullptr ||
      !startsWith(node->prop(PW_KEY_MEDIA_CLASS), "Audio/Sink"))
    return false;
  uint32_t positions = 0, monitors = 0;
  for (const Global* port : outputPortsOf(s, id)) {
    if (!is(port->prop(PW_KEY_PORT_MONITOR), "true")) continue;
    ++monitors;
    positions |= mixInputOf(port->prop(PW_KEY_AUDIO_CHANNEL));
  }
  return monitors == kMixCount && positions == kMixBits;
}

bool playedInto(const GraphSnapshot& s, uint32_t sink) {
  auto feeds = s.index->feeds.find(sink);
  if (feeds == s.index->feeds.end()) return false;
  for (const auto& [link, from] : feeds->second) {
    const Global* node = s.find(from);
    if (node && isPlayback(*node)) return true;
  }
  return false;
}

bool isMainSink(const GraphSnapshot& s, const Global& node) {
  return s.mainDevice && is(node.prop(PW_KEY_MEDIA_CLASS), "Audio/Sink") &&
         is(node.prop(PW_KEY_NODE_NAME), s.mainDevice->c_str());
}

bool mixLinked(const GraphSnapshot& s, const Global& sink) {
  return stereoMix(s, sink.id) && (isMainSink(s, sink) || playedInto(s, sink.id));
}

uint32_t portFeeds(const GraphSnapshot& s, const GraphAnswer& answer, const Global& node,
                   const Global& port, Taking what) {
  if (is(port.prop(PW_KEY_PORT_MONITOR), "true"))
    return what == Taking::kMix && mixLinked(s, node) ? mixInputOf(port.prop(PW_KEY_AUDIO_CHANNEL))
                                                      : 0;
  if (what != Taking::kPlayers || !answer.takes(node.id)) return 0;
  return PortInputs(node, outputPortsOf(s, node.id)).inputsOf(port);
}

std::map<std::pair<uint32_t, uint32_t>, uint32_t> wantedFeeds(const GraphSnapshot& s,
                                                              const GraphAnswer& answer) {
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> wanted;
  for (const auto& [id, g] : *s.globals) {
    if (g.type != PW_TYPE_INTERFACE_Node || id == s.playersNode) continue;
    for (const Global* port : outputPortsOf(s, id))
      if (uint32_t inputs = portFeeds(s, answer, g, *port, answer.taking))
        wanted[{id, port->id}] = inputs;
  }
  return wanted;
}

std::optional<uint32_t> clockPort(const GraphSnapshot& s) {
  if (!s.mainDevice) return std::nullopt;
  for (const auto& [id, g] : *s.globals) {
    if (g.type != PW_TYPE_INTERFACE_Node || !isMainSink(s, g)) continue;
    for (const Global* port : outputPortsOf(s, id))
      if (is(port->prop(PW_KEY_PORT_MONITOR), "true")) return port->id;
  }
  return std::nullopt;
}

}  // namespace pwb
