// SPDX-License-Identifier: MIT
// Internal to the capture of a capture device (capture.cc: its node, the
// data path and its life; links.cc: the links from the playback it takes,
// as the graph rules of graph_rules.h answer).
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
#include "platform/pipewire/channels.h"
#include "platform/pipewire/cycle_time.h"
#include "platform/pipewire/graph_rules.h"
#include "platform/pipewire/graph_snapshot.h"
#include "platform/pipewire/handoff.h"
#include "platform/pipewire/indicator.h"
#include "platform/pipewire/players_node.h"
#include "platform/pipewire/processes.h"
#include "platform/pipewire/rate_match.h"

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

// Where the stream stands in time, across the captures that feed it in turn
// and the outages between them. A capture's data thread moves it on as it
// pushes each cycle; the capture queue moves it on with silence once nothing
// has for kSilenceLagNs (keepTime), so that the reader gets silence in real
// time whatever the server does: no thread that waits on the server writes
// it. Each side moves it by compare-and-swap and pushes or delivers only
// what its swap won, so that no moment is in the stream twice.
struct StreamClock {
  // The monotonic time up to which the stream has its frames, pushed into a
  // ring or delivered as silence; 0 until the first cycle.
  std::atomic<int64_t> covered{0};
  // The captures whose rings may still hold cycles, oldest first. A leaf
  // lock.
  std::mutex lock;
  std::vector<std::weak_ptr<Capture>> feeding;
};

// How long the stream goes without frames before the capture queue gives
// it silence: the reader waits at most about this long, whatever the server
// does. A cycle that comes later than this loses its start to that silence.
constexpr int64_t kSilenceLagNs = 70'000'000;

// Our links as the server has them: how many it ever refused, and how many
// are owed sound and without it yet.
struct LinksState {
  uint32_t refused = 0;
  uint32_t waiting = 0;
};

// The capture queue is woken once the cycles waiting in the hand-off span
// this long: a cycle then waits at most a little less for the next wake-up,
// whatever the graph's quantum and rate (every other cycle of 1024 frames at
// 48000 Hz, every fifth of 256, every cycle of 2048).
constexpr int64_t kWakeNs = 25'000'000;

// CLOCK_MONOTONIC in nanoseconds: the IO block's host time and the keeper's
// clock.
int64_t monotonicNanoseconds();

class Capture : public std::enable_shared_from_this<Capture> {
 public:
  Capture(std::shared_ptr<Connection> c, CapturePlan s, std::shared_ptr<uint64_t> t,
          DispatchQueue q,
          std::shared_ptr<const AudioDeviceIOBlock> b, std::shared_ptr<Alarm> a,
          std::shared_ptr<StreamClock> k)
      : conn(c.get()), connectionHeld(std::move(c)), plan(std::move(s)), sampleTime(std::move(t)), queue(std::move(q)),
        block(std::move(b)), alarm(std::move(a)), clock(std::move(k)) {}

  OSStatus start();              // loop locked; endsAt set before
  void stop();                   // loop locked
  void reconcile();              // loop locked
  // Loop locked: a global came (added) or is about to go. Judged, with the
  // rest of the burst, once the loop has handled it.
  void note(const Global& g, bool added);
  void soon();                   // loop locked: reconcile once the loop is free
  void unlink();                 // loop locked: drops every link of ours
  // Capture queue: hands the waiting cycles to the block, with silence for
  // what the ring lost. drainLeft() empties the ring of a stopped capture.
  void drain();
  void drainLeft();
  // Delivers the oldest cycle waiting, if any.
  bool deliverNext();
  // Delivers what the resampler gave, if anything (matched).
  void deliverMatched();

  // Loop thread (loop locked).
  static void onStateChanged(void* data, pw_filter_state old, pw_filter_state state,
                             const char* error);
  // Data thread.
  static void onProcess(void* data, spa_io_position* position);

  Connection* const conn;
  // Keeps conn for as long as the capture exists.
  const std::shared_ptr<Connection> connectionHeld;
  const CapturePlan plan;
  // The keeper's, continued by each capture that takes over. Capture queue.
  const std::shared_ptr<uint64_t> sampleTime;
  DispatchQueue queue;  // async() is not const, the handle never changes
  const std::shared_ptr<const AudioDeviceIOBlock> block;
  const std::shared_ptr<Alarm> alarm;  // may be null
  const std::shared_ptr<StreamClock> clock;

  // Set before our node connects, then read-only until stop.
  uint32_t rate = 0;
  uint32_t channels = 0;  // one plane each: our inputs, the clock's, the whole mix's
  uint32_t mixPlane = 0;  // the first of the whole mix's
  std::unique_ptr<CycleHandoff> ring;
  pw_filter* filter = nullptr;
  void* ports[kFoldedCount + 1] = {};  // one per plane
  // Counts the cycles pushed; its handler drains them on the capture queue.
  DispatchSourceData cycles;

  // Loop locked.
  spa_hook filterListener{};
  pw_filter_state state = PW_FILTER_STATE_UNCONNECTED;
  bool stopped = false;
  uint32_t nodeId = SPA_ID_INVALID;  // our node's, once connected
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
  uint32_t refusedLinks = 0;  // links the server refused, ever
  bool retryDue = false;      // a refused link waits to be made again
  // Per tap: the listed processes that leave out their descendants too.
  std::vector<std::vector<int32_t>> treeRoots;

  std::atomic<bool> delivering{false};
  // The inputs the data thread folds, a bit each (see kFoldedCount): those
  // of what is heard that links lead into. Set by reconcile.
  std::atomic<uint32_t> folded{0};

  // The monotonic time at which what the data thread pushed so far ends:
  // the start of the capture until its first cycle, then the end of the
  // last cycle. It stands still while no cycle comes, also while the
  // capture queue waits on a stalled reader.
  std::atomic<int64_t> endsAt{0};
  std::atomic<bool> cycled{false};  // a cycle was pushed
  // No cycle is under way or comes any more: set once quiesced or stopped.
  std::atomic<bool> quiet{false};
  // Our node went to its error state or was lost, or the players' node was.
  std::atomic<bool> failed{false};
  // The server removed the recording that mixers list: a user killed it.
  std::atomic<bool> recordingRemoved{false};
  // The mute and volume a mixer set on that recording, applied to what the
  // data thread folds.
  MixerVolume mixerVolume;

  // Data thread only, set before the node connects: the clock between
  // cycles (cycle_time.h).
  CycleClock time;
  int64_t waitingNs = 0;  // of the cycles pushed since the capture queue was last woken

  // Capture queue only.
  std::vector<float> cycle;
  std::vector<float> silence;
  std::unique_ptr<RateMatch> rateMatch;  // made with the ring
  std::vector<float> matched;  // a cycle brought to our rate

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

// Hands one cycle of frames (two channels, interleaved) to block on the
// capture queue, at *sampleTime, which then moves on by frames.
void deliverCycle(const AudioDeviceIOBlock& block, uint64_t* sampleTime, float* samples,
                  uint32_t frames);

// Hands frames of silence to block, in cycles of at most zeros' length.
void deliverSilence(const AudioDeviceIOBlock& block, uint64_t* sampleTime,
                    std::vector<float>& zeros, uint64_t frames);

// Stops the data thread's pushes and the drain, and returns once no cycle
// is under way; the node and its links stay. What was pushed is final.
// Call without the loop lock.
void quiesceCapture(const std::shared_ptr<Capture>& capture);

// Capture queue: delivers what the rings of clock's captures hold, oldest
// capture first, and lets go of those that are quiet.
void drainCaptures(StreamClock& clock);

// Capture queue, unless delivering says the stream has ended:
// drainCaptures(), then, if nothing has moved the stream on for
// kSilenceLagNs, silence up to now.
void keepTime(StreamClock& clock, const std::atomic<bool>& delivering,
              const AudioDeviceIOBlock& block, uint64_t* sampleTime, std::vector<float>& zeros,
              uint32_t rate);

// Has our node left the graph while the connection stays sound? Someone
// removed it (pw-cli destroy, a mixer's kill). Call without the loop lock.
bool removedBySomeoneElse(const std::shared_ptr<Capture>& capture);

// How long a switch between the players and the whole mix waits for its new
// links to carry sound before it is heard anyway.
constexpr long kSwitchLimitNs = 300'000'000;

// How long a link that is owed sound may stay without before it is made
// again, and how often the links that wait are looked at.
constexpr int64_t kLinkActiveLimitNs = 2'000'000'000;
constexpr long kLinkCheckNs = 250'000'000;
constexpr long kLinkRetryNs = 999'999'999;

// Loop locked. Installs the hooks that reach c->captures on first use.
void hookCaptures(Connection* c);

}  // namespace pwb
