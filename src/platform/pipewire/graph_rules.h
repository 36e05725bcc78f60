// SPDX-License-Identifier: MIT
// Internal to the PipeWire backing: what a capture takes of a graph, as
// pure functions of a snapshot of it (graph_snapshot.h): each playback
// stream's verdict, whether the whole mix of the sinks stands for the
// players, and which of our inputs each output port feeds. The capture's
// live side (links.cc) turns the answer into links.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/pipewire/graph_snapshot.h"

namespace pwb {

// What a capture links: every player it takes, or the whole mix of each
// stereo sink they play into (its monitor), which costs one link a channel
// however many play.
enum class Taking { kPlayers, kMix };

// The process a client connects for: its verified PID (pipewire.sec.pid)
// unless it runs PipeWire's own binary (a bridge) or the server counts PIDs
// elsewhere; none then. Global::ownPid where the mirror read it.
std::optional<int32_t> ownPidOf(const GraphSnapshot& s, const Global& client);

// The process of a client: its own (above), else its claim
// (application.process.id), else, where the server counts in our
// namespace, its verified PID.
std::optional<int32_t> clientPidOf(const GraphSnapshot& s, const Global& client);

// The process of a node: that of its client when the client connects for
// itself, else the node's own claim, else its client's (above).
std::optional<int32_t> nodePidOf(const GraphSnapshot& s, const Global& node);

// A bridge's client (a PulseAudio client of pipewire-pulse) in a sandbox of
// its own PID namespace claims the PID it has there. The sandboxed processes
// that could have made the claim: the PID there, the program it names
// (application.process.binary) and the Flatpak application the bridge found
// it in (pipewire.access.portal.app_id), where known. Empty for a node or
// client that connects for itself.
std::vector<int32_t> claimantsOf(const GraphSnapshot& s, const Global& nodeOrClient);

// Is ancestor a parent, grandparent ... of pid, as the snapshot has them?
// False for pid itself, and where a parent is not known.
bool descendsFrom(const GraphSnapshot& s, int32_t pid, int32_t ancestor);

// The listed processes that leave out (or bring in) their whole tree: all
// but ours, PID 1 and those above our parent (a service manager, a session
// leader), whose tree would hold the host and everything beside it.
std::vector<int32_t> treeRootsOf(const GraphSnapshot& s, const std::vector<int32_t>& pids);

// Does some tap take what pid plays (an unknown process: what no listed
// one is)?
bool takenFor(const GraphSnapshot& s, std::optional<int32_t> pid);

// A client of a process we leave out, other than ours, that may start a
// stream at any moment.
bool clientLeftOut(const GraphSnapshot& s, const Global& client);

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
bool reEmits(const GraphSnapshot& s, const Global& stream);

// The capture takes what the speakers play. A player is routed while a link
// leads from it into something other than a capture (ours or another's, by
// their classes, which no session manager takes up): a sink, a recorder, a
// filter, wherever the session manager or an application put it. One that
// nobody routes plays nowhere (a sink refused its link, as PipeWire does past
// 128 links into one port on 0.3.65, 512 on 1.4, or nobody placed it:
// node.autoconnect false, a target that is not there) and is not taken: only
// our link would make it run. So that nothing of a routed player's start is
// lost while its session manager links it, a player is taken from its start,
// before anyone routes it, for as long as it is among GraphSnapshot::starting;
// an unrouted one leaks at most that long into the capture.
bool routed(const GraphSnapshot& s, uint32_t stream);

struct StreamVerdict {
  // kUnrouted: taken by its process, but routed nowhere (see routed()).
  enum Kind { kWaiting, kReEmitter, kLeftOut, kUnrouted, kTaken } kind = kWaiting;
  // The stream's process is known: the verdict on it is kept for the
  // stream's life (GraphSnapshot::kept).
  bool known = false;
};

struct GraphAnswer {
  // Every playback stream but ours; kWaiting until its first info came.
  std::map<uint32_t, StreamVerdict> streams;
  std::set<uint32_t> leftOutClients;
  Taking taking = Taking::kPlayers;
  // A player we leave out plays into a sink.
  bool leaks = false;

  bool takes(uint32_t node) const {
    auto it = streams.find(node);
    return it != streams.end() && it->second.kind == StreamVerdict::kTaken;
  }
  bool reEmits(uint32_t node) const {
    auto it = streams.find(node);
    return it != streams.end() && it->second.kind == StreamVerdict::kReEmitter;
  }
};

// Judges every playback stream and client and what to take:
// judgeStreams() then chooseTaking().
GraphAnswer judgeGraph(const GraphSnapshot& s);

// Judges every playback stream and client; what to take is left to
// chooseTaking().
GraphAnswer judgeStreams(const GraphSnapshot& s);

// The whole mix stands for the players when no process we leave out has a
// client and every sink played into is a stereo one whose monitor holds
// only players we take, each on the ports of its own positions: no
// re-emitter, no source or monitor linked in, no player PipeWire upmixed for
// it, no mono port. A player that plays into something other than a sink
// (straight into a recorder) is taken by its own links. Sets
// answer->taking and ->leaks from its streams and clients. mixStands, where
// given, holds for the nodes links lead into whether their whole mix stands
// for what comes in, as judged before; it is filled with what is judged
// now. Its keeper forgets a node's whenever the links into it, its ports, or
// the ports, format or verdict of a node linked into it change.
void chooseTaking(const GraphSnapshot& s, GraphAnswer* answer,
                  std::map<uint32_t, bool>* mixStands = nullptr);

// A node's output ports, in the order the registry gave them.
std::vector<const Global*> outputPortsOf(const GraphSnapshot& s, uint32_t node);

// A sink whose whole mix we can take: a stereo monitor, front left and
// right.
bool stereoMix(const GraphSnapshot& s, uint32_t node);

// Does a playback stream play into sink?
bool playedInto(const GraphSnapshot& s, uint32_t sink);

// Is node the main device, the sink whose clock we follow?
bool isMainSink(const GraphSnapshot& s, const Global& node);

// Is sink's whole mix linked while it is taken: a stereo one played into,
// or the main device's, also while nothing plays into it, so that no
// player's first sound waits for a link.
bool mixLinked(const GraphSnapshot& s, const Global& sink);

// The bit of the whole mix's input that a monitor port at channel feeds; 0
// for a position other than front left or right.
uint32_t mixInputOf(const std::string* channel);

// The inputs (a bit each, see kFoldedCount) that an output port of node
// feeds while `what` is taken: the whole mix's of its position for a
// monitor of a sink whose mix is linked, the fold rule's for a port of a
// player we take; none otherwise.
uint32_t portFeeds(const GraphSnapshot& s, const GraphAnswer& answer, const Global& node,
                   const Global& port, Taking what);

// Every output port that feeds an input as the answer takes: (node, port)
// -> its inputs. The clock's port is not among them (clockPort).
std::map<std::pair<uint32_t, uint32_t>, uint32_t> wantedFeeds(const GraphSnapshot& s,
                                                              const GraphAnswer& answer);

// The main device's monitor port linked into our clock input.
std::optional<uint32_t> clockPort(const GraphSnapshot& s);

}  // namespace pwb
