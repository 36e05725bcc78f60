// SPDX-License-Identifier: MIT
// A capture keeps the wall clock whatever happens to its cycles: players
// that come and go, a reader that stalls, a node that stops getting cycles;
// and a node that someone else removes ends the capture as a stop does.
// Time is measured by the stream's length against the clock from the ready
// line, audio by tone power.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "pipewire/harness.h"
#include "pipewire/listening.h"
#include "pipewire/own_client.h"

namespace {

using test::amplitude;
using test::kPresent;
using test::loudest;
using test::now;

class TimeKeptTest : public test::ListeningTest {
 protected:
  void SetUp() override { useServer({0, "", true}); }

  // Starts the tool, waits for its ready line and reads from then on.
  void startCapture(pid_t leftOut = 0) {
    stream_.reset();  // stops reading the last tool's pipe before it closes
    tool_ = capture(leftOut);
    ASSERT_EQ(test::readLine((**tool_).err, 10), "ready 48000 Hz\n");
    stream_ = std::make_unique<test::PcmRecorder>((**tool_).out);
    ready_ = now();
  }
  double sinceReady() { return now() - ready_; }

  // The id of our capture node as the server lists it, or of the node
  // named after it with suffix: "-players", the node that mixes the players
  // it takes one by one, or "-recording", the one mixers list. With serial,
  // its serial instead: the server gives a freed id to the next object
  // made, but a serial to none other.
  std::string ourNode(const std::string& suffix = "", bool serial = false) {
    std::string dump = run({"pw-cli", "ls", "Node"});
    const std::string key = "node.name = \"vep-capture-";
    auto named = [&](size_t at) {
      std::string name = dump.substr(at + key.size(), dump.find('"', at + key.size()) - at - key.size());
      bool other = name.ends_with("-players") || name.ends_with("-recording");
      return suffix.empty() ? !other : name.ends_with(suffix);
    };
    size_t name = dump.find(key);
    while (name != std::string::npos && !named(name)) name = dump.find(key, name + 1);
    if (name == std::string::npos) return "";
    size_t id = dump.rfind("\tid ", name);
    if (id == std::string::npos) return "";
    if (serial) {
      const std::string field = "object.serial = \"";
      size_t at = dump.find(field, id);
      if (at == std::string::npos || at > name) return "";
      at += field.size();
      return dump.substr(at, dump.find('"', at) - at);
    }
    id += 4;
    return dump.substr(id, dump.find(',', id) - id);
  }

  // Waits up to seconds for heard() on the last half second of the stream.
  bool hears(double f, double seconds) {
    for (double end = now() + seconds; now() < end; usleep(100000)) {
      double at = stream_->seconds();
      if (loud(stream_->between(at - 0.5, at), f)) return true;
    }
    return false;
  }

  // Short sounds from native and PulseAudio players, ten a second, until
  // the moment given (seconds since the ready line), each player's links
  // made as it starts; then half a second for the last to end.
  void comeAndGo(double until) {
    std::string blip = temp_.path() + "/blip.wav";
    if (access(blip.c_str(), R_OK) != 0) {
      test::Child sox = test::spawnCommand({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16",
                                            blip, "synth", "0.15", "sine", "800", "vol", "0.3"},
                                           env_);
      ASSERT_EQ(test::describe(test::stopChild(sox, 0, 30)), "exited 0");
    }
    std::vector<test::Child> players;
    for (int i = 0; sinceReady() < until; ++i) {
      players.push_back(test::spawnCommand({i % 2 ? "paplay" : "pw-play", blip}, env_));
      usleep(100000);
      // Reap the players that have ended.
      for (test::Child& player : players) {
        if (player.pid > 0 && waitpid(player.pid, nullptr, WNOHANG) == player.pid) {
          player.pid = -1;
          test::stopChild(player, 0, 0);
        }
      }
    }
    for (test::Child& player : players) test::stopChild(player, 0, 5);
    usleep(500000);
  }

  std::unique_ptr<test::ScopedChild> tool_;
  std::unique_ptr<test::PcmRecorder> stream_;
  double ready_ = 0;
};

// Players that come and go (comeAndGo): every link made while they do,
// into the speaker whose whole mix we take or, with a host left out that
// has a client, into the node that mixes the players we take one by one.
// The graph runs the cycles its players ask for (pw-play's reach the
// server's largest, 2048 frames). The stream keeps the clock, and the
// reader never waits longer than a cycle the graph skips for a new link
// costs: two of those cycles (85 ms), and a little for the scheduler.
TEST_F(TimeKeptTest, PlayersThatComeAndGoCostNoTime) {
  for (bool hostLeftOut : {false, true}) {
    SCOPED_TRACE(hostLeftOut ? "a host left out that has a client" : "nobody left out");
    std::unique_ptr<test::ScopedChild> host;
    if (hostLeftOut) host = play("host-440", tone(440));
    startCapture(host ? (*host)->pid : 0);
    comeAndGo(46);

    double end = sinceReady();
    double drift = stream_->leastLag(end - 2, end) - stream_->leastLag(0, 2);
    EXPECT_LT(std::fabs(drift), 0.010) << "the stream lost " << drift << " s against the clock";
    EXPECT_EQ(stream_->gapsOver(0.115, 0.5), "") << "the reader waited this long";
    EXPECT_EQ(test::readAll((**tool_).err, 0.2), "");
    EXPECT_EQ(test::describe(tool_->stop()), "exited 0");
  }
}

// The graph held at the smallest and the largest quantum PipeWire runs
// (64 and 8192 frames, as pw-metadata's clock.force-quantum holds it), with
// nobody left out and with a host left out that has a client: players that
// come and go cost no time, and the reader waits at most two of the graph's
// cycles or a wake-up of the capture queue, and a little for the scheduler;
// a reader that stalls for longer than the tool keeps loses audio, not time;
// a change of the graph's rate keeps the tone and the clock.
class TimeKeptAtQuantumTest : public TimeKeptTest {
 protected:
  void SetUp() override { useServer(test::kDesktopServer); }
  void TearDown() override {
    for (const char* key : {"clock.force-quantum", "clock.force-rate"})
      run({"pw-metadata", "-n", "settings", "0", key, "0"});
    EXPECT_TRUE(test::eventually("test-speaker to stop running", 10,
                                 [&] { return node("test-speaker").state != "running"; }));
  }

  // The length of the graph's cycle now, in seconds, from the server's
  // profiler: its lines start with the cycle's period and, fourth, its
  // quantum's duration, in microseconds. 0 when none was read.
  double cycleSeconds() {
    const std::string dir = temp_.path() + "/profiler";
    run({"sh", "-c", "mkdir -p " + dir + " && cd " + dir +
                         " && timeout -s INT 1.5 pw-profiler -o log >/dev/null 2>&1; true"});
    std::ifstream file(dir + "/log");
    std::string line, last;
    while (std::getline(file, line))
      if (!line.empty()) last = line;
    double columns[4] = {};
    if (std::sscanf(last.c_str(), "%lf %lf %lf %lf", &columns[0], &columns[1], &columns[2],
                    &columns[3]) != 4)
      return 0;
    return columns[3] / 1e6;
  }
};

TEST_F(TimeKeptAtQuantumTest, TimeIsKeptAtTheSmallestAndLargestQuantum) {
  struct Case {
    uint32_t quantum;
    bool hostLeftOut;
  };
  for (const Case& c : {Case{64, false}, Case{8192, false}, Case{64, true}, Case{8192, true}}) {
    SCOPED_TRACE("quantum " + std::to_string(c.quantum) +
                 (c.hostLeftOut ? ", a host left out that has a client" : ", nobody left out"));
    run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"});
    run({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(c.quantum)});
    std::unique_ptr<test::ScopedChild> host;
    if (c.hostLeftOut) host = play("host-440", tone(440));
    auto player = play("tone-1000", tone(1000));
    ASSERT_TRUE(runsAt("test-speaker", 48000));
    const double cycle = c.quantum / 48000.0;
    ASSERT_NEAR(cycleSeconds(), cycle, 1e-4);
    startCapture(host ? (*host)->pid : 0);
    ASSERT_TRUE(hears(1000, 3));

    comeAndGo(sinceReady() + 6);
    double end = sinceReady();
    double drift = stream_->leastLag(end - 2, end) - stream_->leastLag(0, 2);
    EXPECT_LT(std::fabs(drift), 0.010) << "the stream lost " << drift << " s against the clock";
    EXPECT_EQ(stream_->gapsOver(std::max(2 * cycle, 0.025) + 0.045, 0.5), "")
        << "the reader waited this long";

    // A host that stops reading for 4 s loses nothing: standard output's
    // pipe holds about 5 s of the stream.
    double stalledAt = stream_->seconds();
    stream_->stall(4);
    usleep(7000000);
    for (double at = 0.5; at < 4.5; at += 0.5)
      EXPECT_TRUE(loud(stream_->between(stalledAt + at - 0.5, stalledAt + at), 1000))
          << "the stream is not the tone up to " << at << " s into the stall";
    end = sinceReady();
    drift = stream_->leastLag(end - 1, end) - stream_->leastLag(0, 2);
    EXPECT_LT(std::fabs(drift), 0.050) << "after the stall, the stream lost " << drift << " s";

    run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"});
    ASSERT_TRUE(runsAt("test-speaker", 44100));
    EXPECT_NEAR(cycleSeconds(), c.quantum / 44100.0, 1e-4);
    const double switched = stream_->seconds();
    ASSERT_TRUE(test::eventually("a second of the stream at 44100 Hz", 5,
                                 [&] { return stream_->seconds() > switched + 1.5; }));
    EXPECT_TRUE(loud(stream_->between(switched + 0.5, switched + 1.5), 1000))
        << "the tone was not heard at 44100 Hz";
    end = sinceReady();
    // The resampler holds about 16 ms of the stream back.
    drift = stream_->leastLag(end - 1, end) - stream_->leastLag(0, 2);
    EXPECT_LT(std::fabs(drift), 0.050) << "the stream lost " << drift << " s against the clock";
    EXPECT_EQ(test::readAll((**tool_).err, 0.2), "");
    EXPECT_EQ(test::describe(tool_->stop()), "exited 0");
    stream_.reset();
  }
}

// Changes of the graph's timing while a player plays: the quantum shrinks
// for a player that asks for a short one and grows back when it goes (a
// driver's position then moves by the new quantum while its cycle lasted
// the old one), and a sink of higher driver priority is linked into the
// speaker's graph and out again (each driver counts from its own start).
// The stream keeps the clock through all of them.
TEST_F(TimeKeptTest, TimingChangesOfTheGraphCostNoTime) {
  run({"pw-cli", "create-node", "adapter",
       "{ factory.name=support.null-audio-sink node.name=test-master media.class=Audio/Sink "
       "priority.driver=5000 object.linger=true audio.position=[FL FR] }"});
  const std::vector<std::string> masterLink = {"test-speaker:monitor_FL", "test-master:playback_FL"};
  ASSERT_TRUE(test::eventually("test-master to be listed", 5, [&] {
    return run({"pw-link", "-i"}).find(masterLink[1]) != std::string::npos;
  }));
  auto player = play("tone-1000", tone(1000));
  startCapture();
  ASSERT_TRUE(hears(1000, 3));
  for (bool quantum : {true, false}) {
    SCOPED_TRACE(quantum ? "a player that asks for a quantum of 256"
                         : "a sink of higher driver priority linked in");
    double start = sinceReady();
    double before = stream_->leastLag(start - 1, start);
    for (int i = 0; i < 5; ++i) {
      std::unique_ptr<test::ScopedChild> quick;
      if (quantum)
        quick = startPlayer("quick-1500", {"pw-play", "--latency", "256", "-P",
                                           "{ node.name=quick-1500 }", tone(1500)});
      else
        run({"pw-link", masterLink[0], masterLink[1]});
      usleep(700000);
      if (quantum)
        quick.reset();
      else
        run({"pw-link", "-d", masterLink[0], masterLink[1]});
      usleep(700000);
    }
    double end = sinceReady();
    double drift = stream_->leastLag(end - 1, end) - before;
    EXPECT_LT(std::fabs(drift), 0.010) << "the stream lost " << drift << " s against the clock";
    EXPECT_TRUE(loud(stream_->between(stream_->seconds() - 0.5, stream_->seconds()), 1000));
  }
  EXPECT_EQ(test::readAll((**tool_).err, 0.2), "");
  EXPECT_EQ(test::describe(tool_->stop()), "exited 0");
}

// A host that stops reading for 9 s, longer than standard output's pipe
// holds (1 MiB, about 5.4 s of the stream): what the pipe held is the tone,
// what was dropped after it stands as silence of its length, and the stream
// matches the clock again. (On PipeWire 0.3.65 the tool also keeps the
// newest 2 s; on 1.x the capture queue takes the cycles itself, and a
// reader that holds it up holds them up too.) That is no stall of the
// server: the capture is not replaced.
TEST_F(TimeKeptTest, AStalledReaderLosesAudioNotTime) {
  auto player = play("tone-1000", tone(1000));
  startCapture();
  ASSERT_TRUE(hears(1000, 3));
  usleep(500000);
  const std::string node = ourNode("", true);
  ASSERT_NE(node, "");

  double stalledAt = stream_->seconds();
  stream_->stall(9);
  usleep(9000000);
  usleep(3000000);

  double end = sinceReady();
  double drift = stream_->leastLag(end - 1, end) - stream_->leastLag(0, 1);
  EXPECT_LT(std::fabs(drift), 0.050) << "the stream lost " << drift << " s against the clock";
  EXPECT_TRUE(loud(stream_->between(stalledAt + 1.0, stalledAt + 4.5), 1000))
      << "what the pipe held is not the tone";
  EXPECT_LT(loudest(stream_->between(stalledAt + 6.0, stalledAt + 6.8)), 0.001);
  EXPECT_TRUE(loud(stream_->between(stalledAt + 9.5, stalledAt + 11.5), 1000));
  EXPECT_EQ(ourNode("", true), node) << "the capture was replaced while the reader stalled";
  EXPECT_EQ(test::readAll((**tool_).err, 0.2), "");
}

// The server's daemon frozen for 6 s mid-capture, as a hung server looks:
// the reader never waits long, the silence coming in real time, the stream
// keeps the clock, and the player is heard again soon after the server
// runs on.
TEST_F(TimeKeptTest, AFrozenServerCostsTheReaderNoWait) {
  auto player = play("tone-1000", tone(1000));
  startCapture();
  ASSERT_TRUE(hears(1000, 3));
  const pid_t server = test::daemonPid(env_);
  ASSERT_GT(server, 0);
  const double frozenAt = sinceReady();
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  usleep(6000000);
  kill(server, SIGCONT);
  EXPECT_LT(loudest(stream_->between(frozenAt + 1, frozenAt + 5)), 0.001)
      << "the frozen span is not silence";
  EXPECT_TRUE(hears(1000, 2)) << "the player was not heard within 2 s of the server's return";
  usleep(1000000);

  const double end = sinceReady();
  const double drift = stream_->leastLag(end - 1, end) - stream_->leastLag(0, 1);
  EXPECT_LT(std::fabs(drift), 0.050) << "the stream lost " << drift << " s against the clock";
  EXPECT_EQ(stream_->gapsOver(0.5, 0), "") << "the reader waited that long for the stream";
  EXPECT_EQ(test::readAll((**tool_).err, 0.2), "") << "a second ready line, or another message";
  EXPECT_EQ(test::describe(tool_->stop()), "exited 0");
}

// A stop writes what was captured before it: the stream ends at the moment
// of the stop, also when the reader had fallen behind (the tool holds what
// the pipe could not take) and reads again only as the tool ends.
TEST_F(TimeKeptTest, AStopWritesWhatWasCapturedBeforeIt) {
  auto player = play("tone-1000", tone(1000));
  for (const bool signal : {true, false}) {
    SCOPED_TRACE(signal ? "SIGTERM" : "input closed");
    startCapture();
    ASSERT_TRUE(hears(1000, 3));
    usleep(500000);
    stream_->stall(1.0);
    usleep(1000000);
    const double stoppedAt = sinceReady();
    if (signal)
      kill((**tool_).pid, SIGTERM);
    else
      test::closeFd((**tool_).in);
    EXPECT_EQ(test::describe(test::waitFor((**tool_).pid, 5)), "exited 0");
    (**tool_).pid = -1;
    // What the tool wrote as it ended is read.
    usleep(300000);
    const double missing = stoppedAt - stream_->seconds();
    EXPECT_LT(std::fabs(missing), 0.1) << "the stream ends " << missing << " s before the stop";
    EXPECT_TRUE(loud(stream_->between(stream_->seconds() - 0.5, stream_->seconds()), 1000))
        << "the end of the stream is not the tone";
  }
}

// A capture whose node stops getting cycles while its connection stays
// (here paused through the server) is replaced: the stream keeps the clock,
// the player is heard again, a new one too, with no second ready line. A
// lapse shorter than the stall's limit comes first: the keeper, woken by
// it, sleeps again once cycles come, and still sees the stall after it.
TEST_F(TimeKeptTest, ACaptureWithoutCyclesIsStartedAgain) {
  auto player = play("tone-1000", tone(1000));
  startCapture();
  ASSERT_TRUE(hears(1000, 3));
  const pid_t server = test::daemonPid(env_);
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  usleep(250000);
  kill(server, SIGCONT);
  ASSERT_TRUE(hears(1000, 2));
  usleep(1000000);

  std::string node = ourNode();
  ASSERT_NE(node, "");
  run({"pw-cli", "send-command", node, "Pause", "{}"});
  usleep(2000000);
  EXPECT_TRUE(hears(1000, 5)) << "the player was not heard again";
  auto later = play("tone-1700", tone(1700));
  EXPECT_TRUE(hears(1700, 5)) << "a player started later was not heard";

  double end = sinceReady();
  double drift = stream_->leastLag(end - 1, end) - stream_->leastLag(0, 1);
  EXPECT_LT(std::fabs(drift), 0.050) << "the stream lost " << drift << " s against the clock";
  EXPECT_EQ(test::readAll((**tool_).err, 0.2), "") << "a second ready line, or another message";
  EXPECT_EQ(test::describe(tool_->stop()), "exited 0");
}

// Any node of the capture removed by someone else while the server runs on
// (its own, the one that mixes the players it takes one by one, the
// recording that mixers list) is a request to stop, as it is for pw-record:
// the tool ends at once with status 0 and says nothing more, whichever go
// and in whatever order, never making them again. A host left out has a
// client, so the player is linked into their node. Removals one after
// the other are each a pw-cli of its own, some tens of milliseconds apart;
// "at once" starts them all together. Each case runs 10 times, which keeps
// the test near a minute and a quarter.
TEST_F(TimeKeptTest, ARemovedNodeEndsTheCaptureAsAStopDoes) {
  struct Case {
    const char* name;
    std::vector<const char*> removed;  // our nodes, by what their names end in
    bool together;
  };
  const Case cases[] = {
      {"the capture's node", {""}, false},
      {"the players' node", {"-players"}, false},
      {"the recording", {"-recording"}, false},
      {"all three at once", {"", "-players", "-recording"}, true},
      {"all three, the players' node first", {"-players", "", "-recording"}, false},
      {"all three, the capture's node first", {"", "-recording", "-players"}, false},
      {"all three, the recording first", {"-recording", "-players", ""}, false},
  };
  auto host = play("host-440", tone(440));
  for (const Case& c : cases) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round + 1));
      // A player of its own each round: PipeWire 0.3.65 can leave the links
      // made from a port whose last links just went without data.
      auto player = play("tone-1000", tone(1000));
      startCapture((*host)->pid);
      std::string commands;
      for (const char* suffix : c.removed) {
        std::string node;
        ASSERT_TRUE(test::eventually(std::string("our node \"") + suffix + "\" to be listed", 5,
                                     [&] { return !(node = ourNode(suffix)).empty(); }));
        commands += "pw-cli destroy " + node + (c.together ? " & " : "; ");
      }
      ASSERT_TRUE(hears(1000, 3));
      double removed = now();
      // A node may be gone with the tool by the time its pw-cli asks.
      test::Child cli = test::spawnCommand({"sh", "-c", commands + "wait"}, env_);
      EXPECT_EQ(test::describe(test::waitFor((**tool_).pid, 5)), "exited 0");
      EXPECT_LT(now() - removed, 1.0);
      (**tool_).pid = -1;
      EXPECT_EQ(test::readAll((**tool_).err, 0.2), "");
      test::stopChild(cli, 0);
      if (HasFailure()) return;
    }
  }
}

// The server gives a freed id to the next object made. Our node or the
// players' node removed by a client that makes objects of its own in the
// same breath, which take the ids the removal freed, ours among them, is
// still removed: the tool ends with status 0 and makes nothing again.
TEST_F(TimeKeptTest, ARemovedNodeWhoseIdIsTakenAtOnceEndsTheCapture) {
  auto host = play("host-440", tone(440));
  for (const char* suffix : {"", "-players"}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(*suffix ? suffix : "our node") + ", round " +
                   std::to_string(round + 1));
      auto player = play("tone-1000", tone(1000));
      startCapture((*host)->pid);
      std::string node;
      ASSERT_TRUE(test::eventually(std::string("our node \"") + suffix + "\" to be listed", 5,
                                   [&] { return !(node = ourNode(suffix)).empty(); }));
      ASSERT_TRUE(hears(1000, 3));
      test::OwnClient remover(env_, "remover");
      ASSERT_TRUE(remover.connected());
      double removed = now();
      ASSERT_TRUE(remover.removeAndTakeIds(uint32_t(std::stoul(node)), 16));
      EXPECT_EQ(test::describe(test::waitFor((**tool_).pid, 5)), "exited 0");
      EXPECT_LT(now() - removed, 1.0);
      (**tool_).pid = -1;
      EXPECT_EQ(test::readAll((**tool_).err, 0.2), "");
      if (HasFailure()) return;
    }
  }
}

}  // namespace
