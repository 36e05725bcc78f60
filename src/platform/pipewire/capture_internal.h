// SPDX-License-Identifier: MIT
// Internal to the capture of a capture device: the object that ties its
// rooms together (capture.cc: its start and stop). Its node's life is
// capture_node.h, its data path data_path.h; links.cc makes the links from
// the playback it takes, as the graph rules of graph_rules.h answer.
#pragma once

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipewire/capture.h"
#include "platform/pipewire/capture_node.h"
#include "platform/pipewire/channels.h"
#include "platform/pipewire/data_path.h"
#include "platform/pipewire/graph_rules.h"
#include "platform/pipewire/graph_snapshot.h"
#include "platform/pipewire/indicator.h"
#include "platform/pipewire/players_node.h"
#include "platform/pipewire/processes.h"
#include "platform/pipewire/stream_clock.h"

namespace pwb {


// What the links side keeps of the graph between two reconciles (links.cc):
// the mirror's index, the verdicts kept for an object's life, and the last
// answer of the graph rules, against which the next one is told apart.
struct GraphView {
  // Index the registry mirror afresh and link every node: at start, and
  // when our links were dropped.
  bool everything = true;
  bool batchPending = false;
  GraphIndex index;
  // Nodes to link again whatever the rules answer: their ports or the links
  // into them came or went, or one of their links was refused.
  std::set<uint32_t> dirty;
  // Kept for the object's life (GraphSnapshot::kept, keptClients).
  std::map<uint32_t, bool> kept, keptClients;
  // The playback streams and clients with no verdict kept yet, whose
  // processes /proc is read for.
  std::set<uint32_t> unjudged;
  // When each playback stream came (monotonic ns), until kStartingNs later.
  std::map<uint32_t, int64_t> startedAt;
  GraphAnswer answer;
  // Whether each node's whole mix stands for what comes in (chooseTaking):
  // weighing it costs each reconcile more than all else the rules do, on a
  // graph of hundreds of sinks and players.
  std::map<uint32_t, bool> mixStands;
  // What links lead into from node, and node itself, are weighed again.
  void forgetMix(uint32_t node) {
    mixStands.erase(node);
    auto into = index.feedsInto.find(node);
    if (into != index.feedsInto.end())
      for (const auto& [link, to] : into->second) mixStands.erase(to);
  }

  std::optional<uint32_t> inputs[kFoldedCount], inClock;  // our input ports
  // The players' node's inputs and monitors, by the index of our input of
  // their position.
  std::optional<uint32_t> playerInputs[kMixFirst], playerMonitors[kMixFirst];
  bool inputsFound = false;  // all of the above
};

// Wakes whoever keeps a capture at once when the capture fails, loses its
// connection or has its recording removed (loop thread), rather than at its
// next look. The lock is a leaf: nothing is taken while it is held.
struct Alarm {
  std::mutex lock;
  std::condition_variable bell;
  bool rung = false;  // lock held
  void ring() {
    {
      std::lock_guard<std::mutex> hold(lock);
      rung = true;
    }
    bell.notify_all();
  }
};


// Our links as the server has them: how many it ever refused, and how many
// are owed sound and without it yet.
struct LinksState {
  uint32_t refused = 0;
  uint32_t waiting = 0;
};

class Capture : public std::enable_shared_from_this<Capture> {
 public:
  Capture(std::shared_ptr<Connection> c, CapturePlan s, std::shared_ptr<uint64_t> t,
          DispatchQueue q,
          std::shared_ptr<const AudioDeviceIOBlock> b, std::shared_ptr<Alarm> a,
          std::shared_ptr<StreamClock> k)
      : conn(c.get()),
        connectionHeld(std::move(c)),
        plan(std::move(s)),
        queue(std::move(q)),
        alarm(std::move(a)),
        path(std::move(t), std::move(b), std::move(k)) {}

  OSStatus start();              // loop locked; endsAt set before
  void stop();                   // loop locked
  void reconcile();              // loop locked
  // Loop locked: a global came (added) or is about to go. Judged, with the
  // rest of the burst, once the loop has handled it.
  void note(const Global& g, bool added);
  void soon();                   // loop locked: reconcile once the loop is free
  void unlink();                 // loop locked: drops every link of ours

  // Our node's loop: the main loop's thread, or the capture queue when the
  // node has a loop of its own, which forwards the state to the main loop.
  static void onStateChanged(void* data, pw_filter_state old, pw_filter_state state,
                             const char* error);
  // Loop locked.
  void nodeStateChanged(pw_filter_state state);
  // The data thread, or the capture queue when the node has a loop of its
  // own.
  static void onProcess(void* data, spa_io_position* position);

  Connection* const conn;
  // Keeps conn for as long as the capture exists.
  const std::shared_ptr<Connection> connectionHeld;
  const CapturePlan plan;
  DispatchQueue queue;  // async() is not const, the handle never changes
  const std::shared_ptr<Alarm> alarm;  // may be null

  // The data thread's cycles and the capture queue's drain.
  DataPath path;

  // Our node's own client (PipeWire 1.x), or none. Made and closed with the
  // loop locked.
  std::unique_ptr<NodeLoop> nodeLoop;
  // Its state as its loop last told, for nodeStateChanged on the main loop.
  std::atomic<pw_filter_state> nodeState{PW_FILTER_STATE_UNCONNECTED};
  spa_source* stateEvent = nullptr;

  // Loop locked.
  CaptureNode ownNode;
  bool stopped = false;
  Indicator* indicator = nullptr;  // the recording mixers list
  // Where the players taken one by one are linked; its monitors are linked
  // into our inputs of their positions.
  PlayersNode* playersNode = nullptr;
  std::map<std::pair<uint32_t, uint32_t>, pw_proxy*> links;  // (output, input) port
  std::map<uint32_t, uint32_t> linksInto;  // input port -> how many of links
  GraphView view;
  spa_source* batch = nullptr;  // runs reconcile once a burst of changes is handled
  // What the links are made for, and what the data thread folds; they differ
  // while a switch waits for the new links to carry sound (or for its time
  // limit, switchTimer).
  Taking taking = Taking::kPlayers;
  Taking heard = Taking::kPlayers;
  spa_source* switchTimer = nullptr;
  // Checks the links that wait to carry sound (checkLinks).
  spa_source* linkTimer = nullptr;
  // Judges the graph again when a player's first moments end.
  spa_source* startingTimer = nullptr;
  uint32_t refusedLinks = 0;  // links the server refused, ever
  bool retryDue = false;      // a refused link waits to be made again
  // Per tap: the listed processes that leave out their descendants too.
  std::vector<std::vector<int32_t>> treeRoots;

  // Our node went to its error state or was lost, or the players' node was.
  std::atomic<bool> failed{false};
  // The server removed the recording that mixers list: a user killed it.
  std::atomic<bool> recordingRemoved{false};

 private:
  // links.cc
  // The graph as the rules see it now, with what they need of /proc.
  GraphSnapshot snapshot(uint32_t self);
  void judge(uint32_t self, GraphSnapshot* s);
  // Where a port that feeds folded input k is linked: the players' node's
  // input of its position, or ours of the whole mix.
  std::optional<uint32_t> inputPort(uint32_t k) const;
  uint32_t inputNode(uint32_t k, uint32_t self) const;
  bool findInputs(uint32_t self);
  void relinkPlayersNode(uint32_t self);
  bool switchReady() const;
  void hear(Taking what);
  void rebuildView();
  void relinkNode(const GraphSnapshot& s, uint32_t node, bool* clockLinked);
  void link(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort);
  // Has the server remove a link into our nodes that we did not make; true
  // when link was one.
  bool dropIfForeign(const Global& link);
  bool owesSound(uint32_t outNode) const;

 public:
  // Loop locked (links.cc). The server refused one of our links.
  void linkRefused(uint32_t outNode);
  void armLinkCheck(long ns);
  // Remakes the links the server refused or that stayed silent too long.
  void checkLinks();
  LinksState linksState() const;
};


// How long a switch between the players and the whole mix waits for its new
// links to carry sound before it is heard anyway.
constexpr long kSwitchLimitNs = 300'000'000;

// How long a link that is owed sound may stay without before it is made
// again, and how often the links that wait are looked at.
constexpr int64_t kLinkActiveLimitNs = 2'000'000'000;
constexpr long kLinkCheckNs = 250'000'000;
constexpr long kLinkRetryNs = 999'999'999;

// How long a new player is taken before anything but a capture links it
// (GraphSnapshot::starting): a session manager links it within
// milliseconds, a loaded one within a second or so; an unrouted player
// leaks at most this long.
constexpr int64_t kStartingNs = 2'000'000'000;

// Loop locked. Installs the hooks that reach c->captures on first use.
void hookCaptures(Connection* c);

}  // namespace pwb
