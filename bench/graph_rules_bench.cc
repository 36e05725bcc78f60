// SPDX-License-Identifier: MIT
// What the graph rules cost a reconcile on the graph bench/graph-cost
// makes: 200 playback streams from 20 processes, each into a null sink of
// its own process, 160 null sinks in all, beside the speaker and 50 players
// into it; with a left-out host that has a client (host:1) or without.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/pipewire/graph_rules.h"

namespace {

using pwb::Global;
using pwb::Props;

struct BigGraph {
  pwb::Globals globals;
  pwb::GraphIndex index;
  pwb::GraphSnapshot s;
  uint32_t next = 30;

  uint32_t add(const char* type, Props props) {
    Global& g = globals[next];
    g.id = next;
    g.type = type;
    g.props = std::move(props);
    if (g.type == PW_TYPE_INTERFACE_Node) g.state = PW_NODE_STATE_RUNNING;
    return next++;
  }
  void ports(uint32_t node, const char* direction, bool monitor) {
    for (const char* position : {"FL", "FR"})
      add(PW_TYPE_INTERFACE_Port, {{PW_KEY_NODE_ID, std::to_string(node)},
                                   {PW_KEY_PORT_DIRECTION, direction},
                                   {PW_KEY_AUDIO_CHANNEL, position},
                                   {PW_KEY_PORT_MONITOR, monitor ? "true" : "false"}});
  }
  uint32_t sink(const std::string& name) {
    uint32_t id = add(PW_TYPE_INTERFACE_Node,
                      {{PW_KEY_MEDIA_CLASS, "Audio/Sink"}, {PW_KEY_NODE_NAME, name}});
    ports(id, "in", false);
    ports(id, "out", true);
    return id;
  }
  void player(uint32_t client, uint32_t into) {
    uint32_t id = add(PW_TYPE_INTERFACE_Node, {{PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"},
                                               {PW_KEY_CLIENT_ID, std::to_string(client)}});
    globals[id].formatChannels = std::vector<std::string>{"FL", "FR"};
    ports(id, "out", false);
    for (int i = 0; i < 2; ++i)
      add(PW_TYPE_INTERFACE_Link, {{PW_KEY_LINK_OUTPUT_NODE, std::to_string(id)},
                                   {PW_KEY_LINK_INPUT_NODE, std::to_string(into)}});
  }

  // host: the left-out host has a client, so the players are taken one by
  // one; else the speaker's whole mix.
  explicit BigGraph(bool host) {
    s.captureNode = add(PW_TYPE_INTERFACE_Node, {{PW_KEY_MEDIA_CLASS, "Private/Capture/Audio"}});
    s.playersNode = add(PW_TYPE_INTERFACE_Node, {{PW_KEY_MEDIA_CLASS, "Private/Mix/Audio"}});
    s.mainDevice = "speaker";
    const uint32_t speaker = sink("speaker");
    s.self = 1000;
    s.parent = 900;
    s.taps.push_back({{900, 1000}, true, {900}});
    s.processes[900].parent = 1;
    if (host) add(PW_TYPE_INTERFACE_Client, {{PW_KEY_SEC_PID, "900"}});
    int sinks = 1;
    for (int32_t p = 0; p < 20; ++p) {
      const int32_t pid = 2000 + p;
      s.processes[pid].parent = 1;
      uint32_t client = add(PW_TYPE_INTERFACE_Client, {{PW_KEY_SEC_PID, std::to_string(pid)}});
      for (int i = 0; i < 10; ++i) player(client, sink("null-" + std::to_string(sinks++)));
    }
    while (sinks < 160) sink("null-" + std::to_string(sinks++));
    for (int32_t p = 0; p < 50; ++p) {
      const int32_t pid = 3000 + p;
      s.processes[pid].parent = 1;
      player(add(PW_TYPE_INTERFACE_Client, {{PW_KEY_SEC_PID, std::to_string(pid)}}), speaker);
    }
    index = pwb::indexOf(globals);
    s.globals = &globals;
    s.index = &index;
  }
};

// The whole graph judged afresh: the first reconcile, and the one after
// the links were dropped.
void JudgeAfresh(benchmark::State& state) {
  BigGraph g(state.range(0) != 0);
  state.counters["globals"] = double(g.globals.size());
  for (auto _ : state) benchmark::DoNotOptimize(pwb::judgeGraph(g.s));
}
BENCHMARK(JudgeAfresh)->ArgName("host")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Each later reconcile: the verdicts on processes kept, and each node's
// whole mix weighed before (as links.cc keeps them), nothing of it changed.
void JudgeAgain(benchmark::State& state) {
  BigGraph g(state.range(0) != 0);
  pwb::GraphAnswer first = pwb::judgeStreams(g.s);
  for (const auto& [id, verdict] : first.streams)
    g.s.kept[id] = verdict.kind == pwb::StreamVerdict::kTaken;
  for (uint32_t id : g.index.clients) g.s.keptClients[id] = first.leftOutClients.count(id) != 0;
  std::map<uint32_t, bool> mixStands;
  pwb::chooseTaking(g.s, &first, &mixStands);
  for (auto _ : state) {
    pwb::GraphAnswer answer = pwb::judgeStreams(g.s);
    pwb::chooseTaking(g.s, &answer, &mixStands);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(JudgeAgain)->ArgName("host")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
