// SPDX-License-Identifier: MIT
#include "platform/pipewire/graph_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "platform/pipewire/channels.h"
#include "support/graph_fixture.h"

namespace pwb {
namespace {

// The folded input (see kFoldedCount) that an input port of ours or of the
// players' node stands for.
std::optional<uint32_t> foldedAt(const GraphSnapshot& s, uint32_t port) {
  const Global* g = s.find(port);
  if (g == nullptr) return std::nullopt;
  for (uint32_t k = 0; k < kFoldedCount; ++k)
    if (is(g->prop(PW_KEY_AUDIO_CHANNEL), foldedInput(k).position)) return k;
  return std::nullopt;
}

// The inputs a link for folded input k may go to: k, or a spare of its side.
uint32_t sideOf(uint32_t k) { return k < kInputCount ? sideOfInput(k) : 1u << k; }

// ---- Graphs recorded while `vepaudio tap` ran (tests/graphs/).

struct Recorded {
  const char* name;  // tests/graphs/NAME-VERSION.json, for each version
  Taking taking;
  // Playback streams by node.name; one that ends in * by its start.
  std::vector<std::string> taken, leftOut, reEmitters;
};

const Recorded kRecorded[] = {
    {"filter-chain", Taking::kPlayers, {"other-1000"}, {"pwplay-400"}, {"chain-out"}},
    {"loopback", Taking::kPlayers, {"other-1000"}, {"pwplay-400"}, {"loop-out"}},
    {"host-children", Taking::kPlayers, {"other-1000"}, {"child-400", "grandchild-600"}, {}},
    {"mixed-players-tap-0", Taking::kMix, {"aplay-1000", "paplay-600", "pwplay-400"}, {}, {}},
    {"mixed-players-tap-aplay", Taking::kPlayers, {"paplay-600", "pwplay-400"}, {"aplay-1000"}, {}},
    {"mixed-players-tap-paplay", Taking::kPlayers, {"aplay-1000", "pwplay-400"}, {"paplay-600"}, {}},
    {"mixed-players-tap-pwplay", Taking::kPlayers, {"aplay-1000", "paplay-600"}, {"pwplay-400"}, {}},
    {"mpv-pipewire", Taking::kPlayers, {"other-1000"}, {"mpv"}, {}},
    {"chromium", Taking::kPlayers, {"other-1000"}, {"Chromium"}, {}},
    {"firefox", Taking::kPlayers, {"other-1000"}, {"Firefox"}, {}},
    {"rate-44100", Taking::kPlayers, {"paplay-630", "pwplay-48k-1000"}, {"pwplay-441"}, {}},
    // pipewire-pulse's null sink and loopback.
    {"pulse-loopback", Taking::kPlayers, {"other-1000"}, {"paplay-400"}, {"output.loopback-*"}},
    // Re-emission PipeWire shows as no link group escapes: what a pipe from
    // parec to pacat plays is taken.
    {"pipe-reemit", Taking::kPlayers, {"pacat-reemit"}, {"pwplay-400"}, {}},
    {"mpv-pulse", Taking::kPlayers, {"other-1000"}, {"mpv"}, {}},
    // A host in a sandbox of its own PID namespace, its PulseAudio player's
    // claim a PID of the sandbox's; the tool beside it inside, or outside
    // given the host or the launcher.
    {"sandbox-tool-inside", Taking::kPlayers, {"other-1000"}, {"host-native", "host-pulse"}, {}},
    {"sandbox-tool-outside-host", Taking::kPlayers, {"other-1000"}, {"host-native", "host-pulse"}, {}},
    {"sandbox-tool-outside-launcher", Taking::kPlayers, {"other-1000"}, {"host-native", "host-pulse"},
     {}},
    {"flatpak-tool-inside", Taking::kPlayers, {"other-1000"}, {"host-native", "host-pulse"}, {}},
    {"flatpak-tool-outside-launcher", Taking::kPlayers, {"other-1000"}, {"host-native", "host-pulse"},
     {}},
    // A link another client made into our node or the players' node changes
    // nothing of what we take.
    {"foreign-link-capture-seen", Taking::kPlayers, {"other-1000"}, {"pwplay-400"}, {}},
    {"foreign-link-capture-now", Taking::kPlayers, {"other-1000"}, {"pwplay-400"}, {}},
    {"foreign-link-players-seen", Taking::kPlayers, {"other-1000"}, {"pwplay-400"}, {}},
    {"foreign-link-players-now", Taking::kPlayers, {"other-1000"}, {"pwplay-400"}, {}},
    // Players on surround sinks: a mono one and those PipeWire upmixed keep
    // the players one by one.
    {"sink-40", Taking::kPlayers, {"play-51", "play-mono", "play-stereo"}, {}, {}},
    {"sink-51", Taking::kPlayers, {"play-51", "play-mono"}, {}, {}},
    {"sink-51-tap-mono", Taking::kPlayers, {"play-51", "play-stereo"}, {"play-mono"}, {}},
    {"sink-71", Taking::kPlayers, {"play-51", "play-mono", "play-stereo"}, {}, {}},
    {"sink-mono", Taking::kPlayers, {"play-51", "play-stereo"}, {}, {}},
    // A loopback of the speaker's monitor into a virtual microphone plays
    // nothing back.
    {"virtual-mic", Taking::kMix, {"pwplay-400"}, {}, {}},
};

struct RecordedOn {
  Recorded graph;
  const char* version;
};

std::vector<RecordedOn> recordedOnEachVersion() {
  std::vector<RecordedOn> all;
  for (const Recorded& graph : kRecorded)
    for (const char* version : {"0.3.65", "1.4.2"}) all.push_back({graph, version});
  return all;
}

void PrintTo(const RecordedOn& recorded, std::ostream* os) {
  *os << recorded.graph.name << "-" << recorded.version;
}

class RecordedGraph : public testing::TestWithParam<RecordedOn> {};

TEST_P(RecordedGraph, TakesWhatTheCaptureLinked) {
  const Recorded& want = GetParam().graph;
  const std::string file =
      std::string(VEP_GRAPHS_DIR) + "/" + want.name + "-" + GetParam().version + ".json";
  std::string why;
  std::unique_ptr<GraphFixture> f = loadGraphFixture(file, &why);
  ASSERT_TRUE(f) << why;
  EXPECT_EQ(f->pipewire, GetParam().version);
  const GraphSnapshot& s = f->snapshot;
  ASSERT_NE(s.captureNode, SPA_ID_INVALID);
  GraphAnswer answer = judgeGraph(s);
  EXPECT_EQ(answer.taking, want.taking);
  auto named = [&](StreamVerdict::Kind kind) {
    std::vector<std::string> names;
    for (const auto& [id, verdict] : answer.streams) {
      if (verdict.kind != kind) continue;
      std::string name = *s.find(id)->prop(PW_KEY_NODE_NAME);
      for (const auto* list : {&want.taken, &want.leftOut, &want.reEmitters})
        for (const std::string& pattern : *list)
          if (pattern.ends_with('*') && name.starts_with(pattern.substr(0, pattern.size() - 1)))
            name = pattern;
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(named(StreamVerdict::kTaken), want.taken);
  EXPECT_EQ(named(StreamVerdict::kLeftOut), want.leftOut);
  EXPECT_EQ(named(StreamVerdict::kReEmitter), want.reEmitters);
  // Each link the capture made is one the rules want, to an input of the
  // side they name, and each input they want has its link.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> wanted = wantedFeeds(s, answer);
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> linked;
  bool clockLinked = false;
  for (const RecordedLink& link : f->ours) {
    if (link.outNode == s.playersNode) continue;  // its monitors into ours
    std::optional<uint32_t> k = foldedAt(s, link.inPort);
    if (!k) {
      EXPECT_EQ(clockPort(s), link.outPort) << "a link into our clock input";
      clockLinked = true;
      continue;
    }
    auto it = wanted.find({link.outNode, link.outPort});
    ASSERT_NE(it, wanted.end()) << "node " << link.outNode << " port " << link.outPort;
    bool allowed = false;
    for (uint32_t j = 0; j < kFoldedCount; ++j)
      if (it->second >> j & 1) allowed = allowed || (sideOf(j) >> *k & 1);
    EXPECT_TRUE(allowed) << "port " << link.outPort << " into input " << *k;
    for (uint32_t j = 0; j < kFoldedCount; ++j)
      if (sideOf(j) >> *k & 1) linked[{link.outNode, link.outPort}] |= 1u << j;
  }
  EXPECT_TRUE(clockLinked);
  // What another client linked into our nodes is no link we want.
  for (const RecordedLink& link : f->foreign) {
    std::optional<uint32_t> k = foldedAt(s, link.inPort);
    auto it = wanted.find({link.outNode, link.outPort});
    if (!k || it == wanted.end()) continue;
    for (uint32_t j = 0; j < kFoldedCount; ++j)
      EXPECT_FALSE((it->second >> j & 1) && (sideOf(j) >> *k & 1))
          << "a foreign link from port " << link.outPort;
  }
  for (const auto& [port, inputs] : wanted)
    EXPECT_EQ(linked[port] & inputs, inputs) << "node " << port.first << " port " << port.second;
}

INSTANTIATE_TEST_SUITE_P(GraphRules, RecordedGraph, testing::ValuesIn(recordedOnEachVersion()),
                         [](const testing::TestParamInfo<RecordedOn>& info) {
                           std::string name =
                               std::string(info.param.graph.name) + "-" + info.param.version;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// ---- Graphs made by hand for the cases no recording shows.

// A graph of a speaker and whatever a case adds, our capture and the
// players' node, and the processes: we (1000) run under a host (900), a
// child of a session (800) under init.
class Graph {
 public:
  static constexpr int32_t kHost = 900, kSelf = 1000;

  Graph() {
    capture = node({{PW_KEY_MEDIA_CLASS, "Private/Capture/Audio"}});
    s.captureNode = capture;
    s.playersNode = node({{PW_KEY_MEDIA_CLASS, "Private/Mix/Audio"}});
    speaker = sink("speaker", {"FL", "FR"});
    s.self = kSelf;
    s.parent = kHost;
    process(800, 1);
    process(kHost, 800);
    process(kSelf, kHost);
    leaveOut({kHost, kSelf});
  }

  uint32_t add(const char* type, Props props) {
    Global& g = globals[next_];
    g.id = next_;
    g.type = type;
    g.props = std::move(props);
    return next_++;
  }
  uint32_t node(Props props) {
    uint32_t id = add(PW_TYPE_INTERFACE_Node, std::move(props));
    globals[id].state = PW_NODE_STATE_RUNNING;
    return id;
  }
  void ports(uint32_t node, const char* direction, std::initializer_list<const char*> positions,
             bool monitor = false) {
    for (const char* position : positions)
      add(PW_TYPE_INTERFACE_Port, {{PW_KEY_NODE_ID, std::to_string(node)},
                                   {PW_KEY_PORT_DIRECTION, direction},
                                   {PW_KEY_AUDIO_CHANNEL, position},
                                   {PW_KEY_PORT_MONITOR, monitor ? "true" : "false"}});
  }
  uint32_t sink(const char* name, std::initializer_list<const char*> positions,
                Props more = {}) {
    more[PW_KEY_MEDIA_CLASS] = "Audio/Sink";
    more[PW_KEY_NODE_NAME] = name;
    uint32_t id = node(std::move(more));
    ports(id, "in", positions);
    ports(id, "out", positions, true);
    return id;
  }
  uint32_t client(int32_t pid, Props more = {}) {
    more[PW_KEY_SEC_PID] = std::to_string(pid);
    return add(PW_TYPE_INTERFACE_Client, std::move(more));
  }
  // A playback stream of a format of own positions, with ports of ports',
  // playing into sink (none: into nothing).
  uint32_t player(uint32_t client, std::vector<std::string> own,
                  std::initializer_list<const char*> ports_, std::optional<uint32_t> into,
                  Props more = {}) {
    more[PW_KEY_MEDIA_CLASS] = "Stream/Output/Audio";
    more[PW_KEY_CLIENT_ID] = std::to_string(client);
    uint32_t id = node(std::move(more));
    globals[id].formatChannels = std::move(own);
    ports(id, "out", ports_);
    if (into) link(id, *into);
    return id;
  }
  void link(uint32_t from, uint32_t to) {
    add(PW_TYPE_INTERFACE_Link,
        {{PW_KEY_LINK_OUTPUT_NODE, std::to_string(from)}, {PW_KEY_LINK_INPUT_NODE, std::to_string(to)}});
  }
  void process(int32_t pid, int32_t parent, ProcessFacts facts = {}) {
    facts.parent = parent;
    s.processes[pid] = std::move(facts);
  }
  void leaveOut(std::vector<int32_t> pids) {
    s.taps.clear();
    TapRule& tap = s.taps.emplace_back();
    tap.pids = std::move(pids);
    tap.treeRoots = treeRootsOf(s, tap.pids);
  }
  const GraphSnapshot& snapshot() {
    index = indexOf(globals);
    s.globals = &globals;
    s.index = &index;
    return s;
  }
  GraphAnswer judge() { return judgeGraph(snapshot()); }

  Globals globals;
  GraphIndex index;
  GraphSnapshot s;
  uint32_t capture = 0, speaker = 0;

 private:
  uint32_t next_ = 30;
};

// Sound is taken once, where it starts: which playback streams re-emit.
TEST(GraphRules, ReEmittersAreThePlaybackOfChainsThatRecordPlayback) {
  struct Case {
    const char* what;
    bool reEmits;
    void (*build)(Graph& g, uint32_t client, const Props& group);
  };
  const Case cases[] = {
      {"a loopback whose capture side is a sink", true,
       [](Graph& g, uint32_t, const Props& group) { g.sink("fx", {"FL", "FR"}, group); }},
      {"a null sink's monitor looped to the speaker", true,
       [](Graph& g, uint32_t client, const Props& group) {
         Props capture = group;
         capture[PW_KEY_MEDIA_CLASS] = "Stream/Input/Audio";
         capture[PW_KEY_STREAM_CAPTURE_SINK] = "true";
         capture[PW_KEY_CLIENT_ID] = std::to_string(client);
         g.node(capture);
       }},
      {"a capture side fed by a player", true,
       [](Graph& g, uint32_t client, const Props& group) {
         Props capture = group;
         capture[PW_KEY_MEDIA_CLASS] = "Stream/Input/Audio";
         uint32_t in = g.node(capture);
         g.player(client, {"FL", "FR"}, {"FL", "FR"}, in);
       }},
      {"a capture side that targets a remapped monitor by name", true,
       [](Graph& g, uint32_t client, const Props& group) {
         g.node({{PW_KEY_MEDIA_CLASS, "Audio/Source/Virtual"},
                 {PW_KEY_NODE_NAME, "remapped"},
                 {PW_KEY_NODE_LINK_GROUP, "remap"}});
         g.node({{PW_KEY_MEDIA_CLASS, "Stream/Input/Audio"},
                 {PW_KEY_STREAM_CAPTURE_SINK, "true"},
                 {PW_KEY_NODE_LINK_GROUP, "remap"}});
         Props capture = group;
         capture[PW_KEY_MEDIA_CLASS] = "Stream/Input/Audio";
         capture[PW_KEY_TARGET_OBJECT] = "remapped";
         capture[PW_KEY_CLIENT_ID] = std::to_string(client);
         g.node(capture);
       }},
      {"a microphone played to the speaker", false,
       [](Graph& g, uint32_t, const Props& group) {
         uint32_t mic = g.node({{PW_KEY_MEDIA_CLASS, "Audio/Source"}, {PW_KEY_NODE_NAME, "mic"}});
         Props capture = group;
         capture[PW_KEY_MEDIA_CLASS] = "Stream/Input/Audio";
         uint32_t in = g.node(capture);
         g.link(mic, in);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    const uint32_t client = g.client(700);
    g.process(700, 800);
    const Props group = {{PW_KEY_NODE_LINK_GROUP, "chain"}};
    c.build(g, client, group);
    const uint32_t out = g.player(client, {"FL", "FR"}, {"FL", "FR"}, g.speaker, group);
    GraphAnswer answer = g.judge();
    EXPECT_EQ(answer.reEmits(out), c.reEmits);
    EXPECT_EQ(answer.takes(out), !c.reEmits);
  }
}

// A stream of the bridge that claims PID 2 running paplay, and the host's
// child in a sandbox that has PID 2 there and runs program.
void claimedInSandbox(Graph& g, Props* stream, const char* program) {
  ProcessFacts bridge;
  bridge.runsPipeWire = true;
  g.process(700, 800, bridge);
  ProcessFacts inner;
  inner.nspid = {950, 2};
  inner.program = program;
  g.process(950, Graph::kHost, inner);
  (*stream)[PW_KEY_APP_PROCESS_ID] = "2";
  (*stream)[PW_KEY_APP_PROCESS_BINARY] = "paplay";
}

// Whose process a stream is, and whether a tap leaves it out.
TEST(GraphRules, AStreamIsLeftOutForItsProcessItsTreeOrTheSandboxThatClaimsIt) {
  struct Case {
    const char* what;
    bool taken;
    void (*build)(Graph& g, Props* stream);
  };
  const Case cases[] = {
      {"a process beside the host", true, [](Graph& g, Props*) { g.process(700, 800); }},
      {"the host's child", false, [](Graph& g, Props*) { g.process(700, Graph::kHost); }},
      {"the host's grandchild", false,
       [](Graph& g, Props*) {
         g.process(650, Graph::kHost);
         g.process(700, 650);
       }},
      {"a child of a listed process above the host: only that process is left out", true,
       [](Graph& g, Props*) {
         g.leaveOut({800, Graph::kSelf});
         g.process(700, 800);
       }},
      {"a PulseAudio client of the host, through the bridge", false,
       [](Graph& g, Props* stream) {
         ProcessFacts bridge;
         bridge.runsPipeWire = true;
         g.process(700, 800, bridge);
         (*stream)[PW_KEY_APP_PROCESS_ID] = std::to_string(Graph::kHost);
       }},
      {"a PulseAudio client in the host's sandbox, claiming its inner PID", false,
       [](Graph& g, Props* stream) { claimedInSandbox(g, stream, "paplay"); }},
      {"a sandboxed process of that inner PID that runs another program", true,
       [](Graph& g, Props* stream) { claimedInSandbox(g, stream, "bwrap"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    Props stream;
    c.build(g, &stream);
    // A bridge's client states what it claims for its streams too.
    const uint32_t client = g.client(700, stream);
    const uint32_t out = g.player(client, {"FL", "FR"}, {"FL", "FR"}, g.speaker, stream);
    GraphAnswer answer = g.judge();
    EXPECT_EQ(answer.takes(out), c.taken);
    // A client is left out as its streams are.
    EXPECT_EQ(answer.leftOutClients.count(client) == 0, c.taken);
  }
}

// What was judged of a stream's process stays: a re-parented process keeps
// its verdict.
TEST(GraphRules, AKeptVerdictStands) {
  Graph g;
  g.process(700, Graph::kHost);
  const uint32_t out = g.player(g.client(700), {"FL", "FR"}, {"FL", "FR"}, g.speaker);
  g.s.kept[out] = true;
  EXPECT_TRUE(g.judge().takes(out));
}

// The capture takes what the speakers play: a player is taken while
// something other than a capture links it, or in its first moments, before
// its session manager has; with a left-out host's client there, so that the
// players are taken one by one.
TEST(GraphRules, APlayerIsTakenOnlyWhileItPlaysSomewhere) {
  using Kind = StreamVerdict::Kind;
  struct Case {
    const char* what;
    int32_t pid;  // the player's process
    bool starting;
    Kind kind;
    void (*build)(Graph& g, uint32_t player);
  };
  const Case cases[] = {
      {"linked to the speaker", 710, false, Kind::kTaken,
       [](Graph& g, uint32_t p) { g.link(p, g.speaker); }},
      {"linked to a recorder", 710, false, Kind::kTaken,
       [](Graph& g, uint32_t p) { g.link(p, g.node({{PW_KEY_MEDIA_CLASS, "Stream/Input/Audio"}})); }},
      {"linked only into our players' node", 710, false, Kind::kUnrouted,
       [](Graph& g, uint32_t p) { g.link(p, g.s.playersNode); }},
      {"linked only into ours and another capture's players' node", 710, false, Kind::kUnrouted,
       [](Graph& g, uint32_t p) {
         g.link(p, g.s.playersNode);
         g.link(p, g.node({{PW_KEY_MEDIA_CLASS, "Private/Mix/Audio"}}));
       }},
      {"linked into ours and to the speaker", 710, false, Kind::kTaken,
       [](Graph& g, uint32_t p) {
         g.link(p, g.s.playersNode);
         g.link(p, g.speaker);
       }},
      {"not to be placed (node.autoconnect false), no link", 710, false, Kind::kUnrouted,
       [](Graph& g, uint32_t p) { g.globals[p].props[PW_KEY_NODE_AUTOCONNECT] = "false"; }},
      {"in its first moments, no link yet", 710, true, Kind::kTaken, [](Graph&, uint32_t) {}},
      {"in its first moments, only ours", 710, true, Kind::kTaken,
       [](Graph& g, uint32_t p) { g.link(p, g.s.playersNode); }},
      {"the left-out host's, linked to the speaker", 700, false, Kind::kLeftOut,
       [](Graph& g, uint32_t p) { g.link(p, g.speaker); }},
      {"the left-out host's, in its first moments", 700, true, Kind::kLeftOut,
       [](Graph&, uint32_t) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    g.process(700, Graph::kHost);
    g.process(710, 800);
    const uint32_t host = g.client(700);
    const uint32_t player =
        g.player(c.pid == 700 ? host : g.client(710), {"FL", "FR"}, {"FL", "FR"}, std::nullopt);
    c.build(g, player);
    if (c.starting) g.s.starting.insert(player);
    GraphAnswer answer = g.judge();
    EXPECT_EQ(answer.taking, Taking::kPlayers);
    EXPECT_EQ(answer.streams[player].kind, c.kind);
    // Its ports are linked into ours while it is taken, and only then.
    uint32_t fed = 0;
    for (const auto& [port, inputs] : wantedFeeds(g.snapshot(), answer))
      if (port.first == player) fed |= inputs;
    EXPECT_EQ(fed != 0, c.kind == Kind::kTaken);
  }
}

// The whole mix stands for the players only while it holds exactly what we
// would take of them.
TEST(GraphRules, TheWholeMixStandsForThePlayersOnlyWhenItHoldsThemAlone) {
  struct Case {
    const char* what;
    Taking taking;
    bool leaks;
    void (*build)(Graph& g);
  };
  const Case cases[] = {
      {"stereo players", Taking::kMix, false, [](Graph&) {}},
      {"a left-out process has a client", Taking::kPlayers, false,
       [](Graph& g) {
         g.process(700, Graph::kHost);
         g.client(700);
       }},
      {"a left-out player in the speaker", Taking::kPlayers, true,
       [](Graph& g) {
         g.process(700, Graph::kHost);
         g.player(g.client(700), {"FL", "FR"}, {"FL", "FR"}, g.speaker);
       }},
      {"a mono player on a mono port", Taking::kPlayers, false,
       [](Graph& g) { g.player(g.client(710), {"MONO"}, {"MONO"}, g.speaker); }},
      {"a source linked into the speaker", Taking::kPlayers, false,
       [](Graph& g) {
         g.link(g.node({{PW_KEY_MEDIA_CLASS, "Audio/Source"}}), g.speaker);
       }},
      {"a stereo player on a 5.1 sink", Taking::kPlayers, false,
       [](Graph& g) {
         uint32_t surround = g.sink("surround", {"FL", "FR", "FC", "LFE", "RL", "RR"});
         g.player(g.client(710), {"FL", "FR"}, {"FL", "FR", "FC", "LFE", "RL", "RR"}, surround);
       }},
      {"a player into a recorder, not a sink", Taking::kPlayers, false,
       [](Graph& g) {
         uint32_t recorder = g.node({{PW_KEY_MEDIA_CLASS, "Stream/Input/Audio"}});
         g.player(g.client(710), {"FL", "FR"}, {"FL", "FR"}, recorder);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Graph g;
    g.process(710, 800);
    g.player(g.client(710), {"FL", "FR"}, {"FL", "FR"}, g.speaker);
    c.build(g);
    GraphAnswer answer = g.judge();
    EXPECT_EQ(answer.taking, c.taking);
    EXPECT_EQ(answer.leaks, c.leaks);
    // The whole mix's links: the speaker's monitors into the mix's inputs.
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> wanted = wantedFeeds(g.snapshot(), answer);
    uint32_t mix = 0;
    for (const auto& [port, inputs] : wanted)
      if (port.first == g.speaker) mix |= inputs;
    EXPECT_EQ(mix, c.taking == Taking::kMix ? kMixBits : 0u);
  }
}

// The fold rule: which of our inputs each port of a player feeds.
TEST(GraphRules, EachPlayerIsTakenAtItsStereoLevelOnAnyLayout) {
  constexpr uint32_t FL = 1u << 0, FR = 1u << 1, FC = 1u << 2, LFE = 1u << 3, RL = 1u << 6,
                     RR = 1u << 7;
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> own;
    std::vector<const char*> ports;
    std::vector<uint32_t> inputs;  // one for each port
  };
  const Case cases[] = {
      {"stereo on stereo", {{"FL", "FR"}}, {"FL", "FR"}, {FL, FR}},
      {"mono on stereo: both ports", {{"MONO"}}, {"FL", "FR"}, {FL, FR}},
      {"mono on 5.1: the front pair alone", {{"MONO"}}, {"FL", "FR", "FC", "LFE", "RL", "RR"},
       {FL, FR, 0, 0, 0, 0}},
      {"stereo on 5.1: its own ports", {{"FL", "FR"}}, {"FL", "FR", "FC", "LFE", "RL", "RR"},
       {FL, FR, 0, 0, 0, 0}},
      {"front centre on 5.1: the centre", {{"FC"}}, {"FL", "FR", "FC", "LFE", "RL", "RR"},
       {0, 0, FC, 0, 0, 0}},
      {"5.1 on stereo: PipeWire's downmix", {{"FL", "FR", "FC", "LFE", "RL", "RR"}}, {"FL", "FR"},
       {FL, FR}},
      {"5.1 on 5.1", {{"FL", "FR", "FC", "LFE", "RL", "RR"}}, {"FL", "FR", "FC", "LFE", "RL", "RR"},
       {FL, FR, FC, LFE, RL, RR}},
      {"a format not known yet: every port", std::nullopt, {"FL", "FR", "FC"}, {FL, FR, FC}},
      {"mono and an auxiliary port: both sides", {{"MONO", "AUX0"}}, {"MONO", "AUX0"},
       {FL | FR, FL | FR}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Global player;
    player.formatChannels = c.own;
    std::vector<Global> ports(c.ports.size());
    std::vector<const Global*> outputs;
    for (size_t i = 0; i < ports.size(); ++i) {
      ports[i].props[PW_KEY_AUDIO_CHANNEL] = c.ports[i];
      outputs.push_back(&ports[i]);
    }
    PortInputs choice(player, outputs);
    for (size_t i = 0; i < ports.size(); ++i)
      EXPECT_EQ(choice.inputsOf(ports[i]), c.inputs[i]) << c.ports[i];
  }
}

}  // namespace
}  // namespace pwb
