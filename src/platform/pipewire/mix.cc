// SPDX-License-Identifier: MIT
// Whether a capture takes the players one by one or the whole mix of the
// sinks they play into. The whole mix costs one link a channel however many
// play, where each player's links are mixed again in the players' node; it
// stands for the players only while it holds exactly what we would take of
// them.
#include <unistd.h>

#include "platform/pipewire/capture_internal.h"
#include "platform/pipewire/channels.h"
#include "platform/pipewire/processes.h"

namespace pwb {
namespace {

bool isPlayback(const Global& node) {
  return is(node.prop(PW_KEY_MEDIA_CLASS), "Stream/Output/Audio");
}

// Does each of a player's ports carry its own position, front left or
// right, as the sink's monitor has them? Not a mono port (a stream that
// keeps its one channel is linked to one side only, and we take it on
// both), nor a position PipeWire made up for the sink.
bool onSinkPositions(const Global& player, const std::vector<const Global*>& ports) {
  for (const Global* port : ports)
    if (!mixInputOf(port->prop(PW_KEY_AUDIO_CHANNEL))) return false;
  return PortInputs(player, ports).takesEveryPort();
}

}  // namespace

std::vector<const Global*> outputPorts(const Globals& globals, const GraphView& view,
                                       uint32_t node) {
  std::vector<const Global*> outputs;
  auto ports = view.portsOf.find(node);
  if (ports == view.portsOf.end()) return outputs;
  for (uint32_t id : ports->second) {
    auto port = globals.find(id);
    if (port != globals.end() && is(port->second.prop(PW_KEY_PORT_DIRECTION), "out"))
      outputs.push_back(&port->second);
  }
  return outputs;
}

uint32_t mixInputOf(const std::string* channel) {
  if (is(channel, "FL")) return 1u << kMixFirst;
  if (is(channel, "FR")) return 1u << (kMixFirst + 1);
  return 0;
}

bool Capture::mixOf(uint32_t nodeId, uint32_t self) {
  auto node = conn->globals.find(nodeId);
  if (nodeId == self || node == conn->globals.end() ||
      !startsWith(node->second.prop(PW_KEY_MEDIA_CLASS), "Audio/Sink"))
    return false;
  auto known = view.stereoMonitor.find(nodeId);
  if (known != view.stereoMonitor.end()) return known->second;
  uint32_t positions = 0, monitors = 0;
  for (const Global* port : outputPorts(conn->globals, view, nodeId)) {
    if (!is(port->prop(PW_KEY_PORT_MONITOR), "true")) continue;
    ++monitors;
    positions |= mixInputOf(port->prop(PW_KEY_AUDIO_CHANNEL));
  }
  return view.stereoMonitor[nodeId] = monitors == kMixCount && positions == kMixBits;
}

bool Capture::playedInto(uint32_t sink) const {
  auto feeds = view.feeds.find(sink);
  if (feeds == view.feeds.end()) return false;
  for (const auto& [link, from] : feeds->second) {
    auto node = conn->globals.find(from);
    if (node != conn->globals.end() && isPlayback(node->second)) return true;
  }
  return false;
}

// A client of a process we leave out can start a stream in any sink at any
// moment, and its first sound would be in that sink's whole mix before we
// could follow: while one is there, the players are taken one by one.
void Capture::judgeClient(const Global& client, bool added) {
  view.leftOutClients.erase(client.id);
  if (!added) return;
  std::optional<int32_t> pid = clientPid(client);
  bool leftOut = pid && *pid != getpid() && !takenFor(pid);
  if (pid && !leftOut)
    for (int32_t claimant : sandboxedClaimants(conn->globals, client, &sandboxed))
      leftOut = leftOut || !takenFor(claimant);
  if (leftOut) view.leftOutClients.insert(client.id);
}

// The whole mix stands for the players when no process we leave out has a
// client and every sink played into is a stereo one whose monitor holds
// only players we take, each on the ports of its own positions: no
// re-emitter, no source or monitor linked in, no player PipeWire upmixed for
// it, no mono port. A player that plays into something other than a sink
// (straight into a recorder) is taken by its own links. leaks: a player we
// leave out plays into a sink.
Taking Capture::whatToTake(uint32_t self, bool* leaks) {
  *leaks = false;
  // Nothing to look at while the players are heard and will stay so.
  if (!view.leftOutClients.empty() && heard == Taking::kPlayers) return Taking::kPlayers;
  for (uint32_t to : view.stale) {
    auto feeds = view.feeds.find(to);
    if (feeds == view.feeds.end() || feeds->second.empty() || !conn->globals.count(to))
      view.verdicts.erase(to);
    else
      view.verdicts[to] = judgeInput(to, self);
  }
  view.stale.clear();
  Taking what = view.leftOutClients.empty() ? Taking::kMix : Taking::kPlayers;
  for (const auto& [to, verdict] : view.verdicts) {
    if (!verdict.mix) what = Taking::kPlayers;
    *leaks = *leaks || verdict.leaks;
  }
  return what;
}

// What comes into one node (see whatToTake).
GraphView::InputVerdict Capture::judgeInput(uint32_t to, uint32_t self) {
  GraphView::InputVerdict verdict;
  if (to == self || to == playersNodeId(playersNode)) return verdict;
  const bool sink = startsWith(conn->globals.at(to).prop(PW_KEY_MEDIA_CLASS), "Audio/Sink");
  bool played = false;
  for (const auto& [link, out] : view.feeds.at(to)) {
    auto node = conn->globals.find(out);
    if (node == conn->globals.end()) continue;
    if (!isPlayback(node->second) || !sink) {
      // Sound other than playback in a sink, or playback into something else.
      if (sink || isPlayback(node->second)) verdict.mix = false;
      continue;
    }
    played = true;
    if (!node->second.state) continue;  // judged once its first info came
    if (!takes(node->second, self)) {
      if (!view.reEmitters.count(out)) verdict.leaks = true;
      verdict.mix = false;
      continue;
    }
    auto known = view.onSinkPositions.find(out);
    if (known == view.onSinkPositions.end())
      known = view.onSinkPositions
                  .emplace(out, onSinkPositions(node->second, outputPorts(conn->globals, view, out)))
                  .first;
    if (!known->second) verdict.mix = false;
  }
  if (played && !mixOf(to, self)) verdict.mix = false;
  return verdict;
}

}  // namespace pwb
