// SPDX-License-Identifier: MIT
// Capture on graphs as desktops have them: a host that plays only after the
// capture started, virtual sinks and loopbacks, clients that claim another
// PID, PulseAudio and ALSA clients, a graph running at or switching to
// another rate, and the default output going away.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pipewire/harness.h"
#include "pipewire/listening.h"

namespace {

using test::amplitude;
using test::levelByTenths;
using test::describeTones;
using test::kApartRatio;
using test::kPresent;
using test::kToneLevel;
using test::Stereo;

// The ports by which the speaker's clock and a player reach our stream.
std::set<std::string> clockAnd(const std::vector<std::string>& players) {
  std::set<std::string> ports = {"test-speaker:monitor_FL"};
  for (const std::string& player : players) {
    ports.insert(player + ":output_FL");
    ports.insert(player + ":output_FR");
  }
  return ports;
}

void writeFile(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr) << path;
  std::fputs(text.c_str(), file);
  std::fclose(file);
}

class DesktopGraphTest : public test::ListeningTest {
 protected:
  void SetUp() override { useServer(test::kDesktopServer); }
  // What a test changed of the shared server, undone also after a failure;
  // and the speaker at rest, so that the next test's first stream chooses
  // the graph's rate.
  void TearDown() override {
    unloadModules();
    run({"pactl", "set-default-sink", "test-speaker"});
    run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"});
    EXPECT_TRUE(test::eventually("test-speaker to stop running", 10,
                                 [&] { return node("test-speaker").state != "running"; }));
  }

  // Loads a module of pipewire-pulse, unloaded at the end of the test.
  void load(const std::string& module) {
    std::vector<std::string> argv = {"pactl", "load-module"};
    std::istringstream words(module);
    for (std::string word; words >> word;) argv.push_back(word);
    std::string index = run(argv);
    while (!index.empty() && index.back() == '\n') index.pop_back();
    EXPECT_FALSE(index.empty()) << "pactl load-module " << module;
    if (!index.empty()) modules_.push_back(index);
  }

  void unloadModules() {
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it)
      run({"pactl", "unload-module", *it});
    modules_.clear();
  }

  // Waits for the ready line; the rest of the line after "ready ".
  std::string ready(test::Child& tool) {
    std::string line = test::readLine(tool.err, 10);
    EXPECT_EQ(line.rfind("ready ", 0), 0u) << line;
    return line.substr(std::min<size_t>(6, line.size()));
  }

  // Expects s to hold the kept tone on both channels and the left-out one
  // far below it.
  static void expectKeptAndLeftOut(const Stereo& s, double kept, double leftOut) {
    SCOPED_TRACE(describeTones(s, {leftOut, kept}));
    SCOPED_TRACE(test::describeOverTime(s, kept));
    for (const auto* channel : {&s.left, &s.right}) {
      EXPECT_GT(levelByTenths(*channel, kept), kPresent);
      EXPECT_GT(levelByTenths(*channel, kept), kApartRatio * amplitude(*channel, leftOut));
    }
  }

  // Once the kept tone is heard (its links are in place), expects the next
  // second of capture to hold it and not the left-out one; returns that
  // second.
  Stereo expectKeptAndLeftOut(test::Child& tool, double kept, double leftOut) {
    EXPECT_TRUE(hears(tool, {kept}));
    Stereo s = listen(tool, 1);
    expectKeptAndLeftOut(s, kept, leftOut);
    return s;
  }

  std::vector<std::string> modules_;
};

// The usual host order: the tool is started with the host's PID when the
// host has no audio client yet; the host plays later and stays out.
TEST_F(DesktopGraphTest, LeavesOutAHostThatPlaysOnlyLater) {
  auto taken = play("tone-1000", tone(1000));
  // exec keeps the PID: the shell that has no client now is the player later.
  test::ScopedChild host(
      {"sh", "-c", "sleep 1.5; exec pw-play -P '{ node.name=host-440 }' " + tone(440)}, env_);
  auto tool = capture(host->pid);
  ready(**tool);
  test::PcmRecorder stream((**tool).out);
  ASSERT_TRUE(test::eventually("the host to play to the speaker", 10, [&] {
    return links().count("host-440:output_FL -> test-speaker:playback_FL") > 0;
  }));

  // A second of capture from the moment the host plays.
  const double playing = stream.seconds();
  ASSERT_TRUE(stream.reaches(playing + 1));
  expectKeptAndLeftOut(stream.between(playing, playing + 1), 1000, 440);
  EXPECT_EQ(intoCapture(), clockAnd({"tone-1000"}));
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// A ramp of n frames, both channels 1, 2, 3 ... in 16-bit steps: a capture
// that lost or repeated any of its start shows it in its first values.
std::string rampFile(const std::string& dir, uint32_t frames) {
  std::string path = dir + "/ramp.wav";
  FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr) << path;
  if (file == nullptr) return path;
  auto put = [&](uint32_t value, int bytes) { std::fwrite(&value, size_t(bytes), 1, file); };
  const uint32_t data = frames * 4;
  std::fputs("RIFF", file);
  put(36 + data, 4);
  std::fputs("WAVEfmt ", file);
  put(16, 4);  // the format's size; PCM, 2 channels, 48000 Hz, its bytes a second and a frame, 16 bits
  put(1, 2);
  put(2, 2);
  put(48000, 4);
  put(48000 * 4, 4);
  put(4, 2);
  put(16, 2);
  std::fputs("data", file);
  put(data, 4);
  for (uint32_t n = 0; n < frames; ++n) {
    put(n % 30000 + 1, 2);
    put(n % 30000 + 1, 2);
  }
  std::fclose(file);
  return path;
}

// pw-play's cycle: the graph's largest quantum, which its 100 ms asks for.
constexpr long kPlayerCycle = 2048;

// The capture takes what the speakers play. A player that nothing but the
// capture links (here one that asks the session manager not to place it)
// plays nowhere and is left out once its first moments are over; one that
// the session manager links is taken whole from its start; a link made by
// hand from the unrouted one to the speaker brings it in.

TEST_F(DesktopGraphTest, TakesOnlyPlayersThatPlaySomewhere) {
  auto host = play("host-440", tone(440));
  auto tool = capture((**host).pid);
  ready(**tool);
  test::PcmRecorder stream((**tool).out);
  auto unrouted = play("unrouted-1500", tone(1500), "node.autoconnect=false");
  ASSERT_TRUE(test::eventually("the unrouted player to be left out", 10,
                               [&] { return intoCapture() == clockAnd({}); }));
  for (const std::string& link : links())
    EXPECT_EQ(link.rfind("unrouted-1500:", 0), std::string::npos) << link;

  const double before = stream.seconds();
  const uint32_t frames = 48000;
  {
    test::ScopedChild ramp({"pw-play", "-P", "{ node.name=ramp }", rampFile(temp_.path(), frames)},
                           env_);
    EXPECT_EQ(test::describe(test::stopChild(*ramp, 0, 10)), "exited 0");
  }
  ASSERT_TRUE(stream.reaches(stream.seconds() + 0.5));
  Stereo s = stream.between(before, stream.seconds());
  size_t start = 0;
  while (start < s.left.size() && s.left[start] == 0) ++start;
  ASSERT_LT(start, s.left.size()) << "the routed player was never captured";
  // It comes in at its first frame, or at most one cycle later: PipeWire may
  // run a new player's first cycle before any link but its session
  // manager's is active (seen on 1.4, where the speaker's own monitor misses
  // it at times too).
  const long first = std::lround(s.left[start] * 32768);
  EXPECT_LE(first, 1 + kPlayerCycle) << "the routed player's start was lost";
  // From there, its first half second whole (pw-play leaves out the end of
  // its last cycle).
  const uint32_t checked = frames / 2;
  uint32_t whole = 0;
  for (size_t i = start; i < s.left.size() && whole < checked; ++i, ++whole)
    if (std::lround(s.left[i] * 32768) != first + whole ||
        std::lround(s.right[i] * 32768) != first + whole)
      break;
  EXPECT_EQ(whole, checked) << "the routed player's frames ran whole from " << first << " up to "
                            << first + whole << ", where "
                            << std::lround(s.left[start + whole] * 32768) << " came";

  for (const char* channel : {"FL", "FR"})
    run({"pw-link", std::string("unrouted-1500:output_") + channel,
         std::string("test-speaker:playback_") + channel});
  ASSERT_TRUE(test::eventually("the player linked by hand to be taken", 10,
                               [&] { return intoCapture() == clockAnd({"unrouted-1500"}); }));
  const double linked = stream.seconds();
  ASSERT_TRUE(stream.reaches(linked + 1.5));
  expectKeptAndLeftOut(stream.between(linked + 0.5, linked + 1.5), 1500, 440);
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// While no process that is left out has a client, the speaker's whole mix
// stands for the players in it, each at its own level, by one link a
// channel. A host that connects later turns the capture to the players' own
// links before its sound is heard, and back once it has gone; the kept
// player is heard through both turns, never doubled, and missing for no
// more than a cycle at each.
TEST_F(DesktopGraphTest, TakesTheWholeMixWhileNoLeftOutProcessHasAClient) {
  const std::set<std::string> wholeMix = {"test-speaker:monitor_FL", "test-speaker:monitor_FR"};
  auto kept = play("tone-1000", tone(1000));
  test::ScopedChild host({"sh", "-c", "read go; exec pw-play -P '{ node.name=host-440 }' \"$0\"",
                          tone(440)},
                         env_, test::Input::Pipe);
  auto tool = capture(host->pid);
  ready(**tool);
  test::PcmRecorder stream((**tool).out);
  ASSERT_TRUE(test::eventually("the speaker's whole mix to be linked", 10,
                               [&] { return intoCapture() == wholeMix; }))
      << "links into the capture: " << testing::PrintToString(intoCapture());
  const double mixed = stream.seconds();
  ASSERT_TRUE(stream.reaches(mixed + 1));
  Stereo m = stream.between(mixed, mixed + 1);
  for (const auto* channel : {&m.left, &m.right})
    EXPECT_NEAR(20 * std::log10(levelByTenths(*channel, 1000) / kToneLevel), 0, 1);

  const double before = stream.seconds();
  ASSERT_EQ(write(host->in, "\n", 1), 1);
  ASSERT_TRUE(test::eventually("the host's own links to be taken", 10,
                               [&] { return intoCapture() == clockAnd({"tone-1000"}); }))
      << "links into the capture: " << testing::PrintToString(intoCapture());
  ASSERT_TRUE(test::eventually("the host to play to the speaker", 10, [&] {
    return links().count("host-440:output_FL -> test-speaker:playback_FL") > 0;
  }));
  const double hostPlays = stream.seconds();
  ASSERT_TRUE(stream.reaches(hostPlays + 1));
  host.stop();
  ASSERT_TRUE(test::eventually("the whole mix to be taken again", 10,
                               [&] { return intoCapture() == wholeMix; }));
  const double after = stream.seconds();
  ASSERT_TRUE(stream.reaches(after + 1));

  // In windows of 50 ms both tones are whole cycles, so neither leaks into
  // the other's measure.
  Stereo s = stream.between(before, after + 1);
  const size_t window = size_t(test::kOutputRate / 20);
  int short_ = 0;
  for (size_t at = 0; at + window <= s.left.size(); at += window) {
    std::vector<double> part(s.left.begin() + long(at), s.left.begin() + long(at + window));
    double keptLevel = amplitude(part, 1000), hostLevel = amplitude(part, 440);
    EXPECT_LT(keptLevel, kToneLevel * 1.12) << "doubled at " << before + double(at) / test::kOutputRate;
    EXPECT_LT(hostLevel, kToneLevel / kApartRatio) << "the host heard at " << before + double(at) / test::kOutputRate;
    short_ += keptLevel < kToneLevel * 0.9;
  }
  // A new link into the capture can cost one cycle where the graph skips
  // it: of the 2048 frames pw-play asks for, two windows at most.
  EXPECT_LE(short_, 6) << test::describeOverTime(s, 1000);
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// PipeWire mixes at most 128 links into one port. With a host that has a
// client (so the players are taken one by one) and 140 other players in
// sinks of their own, a player that starts last is still heard, once, at
// its own level.
// Disabled: with PipeWire 0.3.65 it fails now and then; run it with
// --gtest_also_run_disabled_tests. With all 140 streams in one process it
// failed in about one run of five: the server's log showed that client
// losing memory blocks sent to it at once ("invalid mem id", a descriptor
// fault of the native protocol fixed in 0.3.71) and its streams going to
// an error state. Spread over seven processes, once in about forty runs:
// the last player linked to the spare inputs and not heard, cause not found.
TEST_F(DesktopGraphTest, DISABLED_TakesMorePlayersThanOnePortMixes) {
  constexpr int kProcesses = 7;
  constexpr int kStreamsEach = 20;
  test::ScopedChild host({PLAYERS_PATH, "--watch"}, env_, test::Input::Pipe);
  ASSERT_TRUE(test::eventually("the host to connect", 10, [&] {
    return run({"pw-dump"}).find("\"pipewire.sec.pid\": " + std::to_string(host->pid)) !=
           std::string::npos;
  }));
  std::vector<std::unique_ptr<test::ScopedChild>> many;
  std::vector<std::string> lastPorts;
  for (int k = 0; k < kProcesses; ++k) {
    const std::string name = "many" + std::to_string(k);
    many.push_back(std::make_unique<test::ScopedChild>(
        std::vector<std::string>{PLAYERS_PATH, "--streams", std::to_string(kStreamsEach), "--amp",
                                 "0", "--name", name, "--sinks", "1", "--target",
                                 name + "-sink-0"},
        env_));
    lastPorts.push_back(name + "-" + std::to_string(kStreamsEach - 1) + ":output_FR");
  }
  auto all = [&](const std::string& text) {
    return std::all_of(lastPorts.begin(), lastPorts.end(), [&](const std::string& port) {
      return text.find(port) != std::string::npos;
    });
  };
  ASSERT_TRUE(
      test::eventually("140 players to play", 20, [&] { return all(run({"pw-link", "-o"})); }));
  auto tool = capture(host->pid);
  ready(**tool);
  test::PcmRecorder stream((**tool).out);
  ASSERT_TRUE(test::eventually("the capture to take the 140 players", 20, [&] {
    std::string linked;
    for (const std::string& port : intoCapture()) linked += port + "\n";
    return all(linked);
  }));
  auto last = play("tone-1000", tone(1000));
  ASSERT_TRUE(test::eventually("the last player to be heard", 10, [&] {
    return test::loud(stream.last(0.5), 1000);
  })) << [&] {
    std::string text;
    for (const std::string& link : links())
      if (link.find("tone-1000") != std::string::npos || link.find("BLC") != std::string::npos ||
          link.find("input_T") != std::string::npos)
        text += link + "\n";
    return "the last player's links and those into spare and whole-mix inputs:\n" + text +
           "links into the capture: " + std::to_string(intoCapture().size());
  }();
  const double from = stream.seconds();
  ASSERT_TRUE(stream.reaches(from + 1));
  Stereo s = stream.between(from, from + 1);
  SCOPED_TRACE(test::describeOverTime(s, 1000));
  for (const auto* channel : {&s.left, &s.right})
    EXPECT_NEAR(20 * std::log10(levelByTenths(*channel, 1000) / kToneLevel), 0, 1);
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// Ends a host and everything it started, the way it was started: as the
// leader of a session of its own.
class KillsSession {
 public:
  explicit KillsSession(pid_t leader) : leader_(leader) {}
  KillsSession(const KillsSession&) = delete;
  KillsSession& operator=(const KillsSession&) = delete;
  ~KillsSession() {
    if (leader_ > 0) kill(-leader_, SIGKILL);
  }

 private:
  pid_t leader_;
};

// A host whose sound is played by helpers: a child that plays before the
// capture starts and a grandchild that starts later are left out with the
// host, and another player is kept.
TEST_F(DesktopGraphTest, LeavesOutTheHostsChildrenAndGrandchildren) {
  auto kept = play("tone-1000", tone(1000));
  test::ScopedChild host(
      {"setsid", "sh", "-c",
       "pw-play -P '{ node.name=child-440 }' \"$0\" & sleep 3; "
       "sh -c 'pw-play -P \"{ node.name=grandchild-700 }\" \"$0\" & wait' \"$1\" & wait",
       tone(440), tone(700)},
      env_);
  KillsSession helpers(host->pid);
  waitForPorts("child-440");
  auto tool = capture(host->pid);
  ready(**tool);
  // Read on while the grandchild starts: a reader that stalls gets silence
  // in place of what it missed.
  test::PcmRecorder stream((**tool).out);
  waitForPorts("grandchild-700");
  const double from = stream.seconds() + 0.2;
  ASSERT_TRUE(stream.reaches(from + 1));

  Stereo s = stream.between(from, from + 1);
  expectKeptAndLeftOut(s, 1000, 440);
  for (const auto* channel : {&s.left, &s.right})
    EXPECT_GT(amplitude(*channel, 1000), kApartRatio * amplitude(*channel, 700))
        << describeTones(s, {700});
  EXPECT_EQ(intoCapture(), clockAnd({"tone-1000"}));
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// A PID above the tool's parent (a host that runs the tool through a shell
// of its own) stands for a tree that holds more than the host: only its own
// sound, a PulseAudio stream that names it, is left out; its child's is kept.
TEST_F(DesktopGraphTest, LeavesOutOnlyItselfForAProcessAboveOurParent) {
  test::ScopedChild host(
      {"setsid", "sh", "-c",
       "PULSE_PROP=\"node.name=own-440 application.process.id=$$\" "
       "paplay \"$1\" >/dev/null 2>&1 & "
       "pw-play -P '{ node.name=child-1000 }' \"$2\" >/dev/null 2>&1 & "
       "sh -c '\"$0\" tap \"$1\"; :' \"$0\" $$",
       VEPAUDIO_PATH, tone(440), tone(1000)},
      env_, test::Input::Pipe);
  KillsSession helpers(host->pid);
  ready(*host);
  waitForPorts("own-440");
  waitForPorts("child-1000");
  expectKeptAndLeftOut(*host, 1000, 440);
  EXPECT_EQ(intoCapture(), clockAnd({"child-1000"}));
}

// Sound is taken once, where it starts. Two players play into the shape's
// sink, one of them left out: the other is heard once at its own level, and
// nothing the loopback plays on reaches the capture, also at the end of a
// chain of loopbacks and virtual sources, except from a microphone, whose
// sound is heard nowhere else.
TEST_F(DesktopGraphTest, TakesSoundOnceWhereItStartsThroughLoopbacks) {
  struct Shape {
    const char* name;
    std::vector<std::string> daemon;   // a process that makes the shape, if any
    std::vector<std::string> modules;  // pipewire-pulse modules that make it
    const char* sink;                  // where both players play
    const char* loopback;              // the node that plays on
    bool loopbackTaken;
  };
  // A filter chain whose output is a virtual source, as noise filters make.
  const std::string filterChain = temp_.path() + "/filter-chain.conf";
  writeFile(filterChain, R"(
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert
                     support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-filter-chain
    args = { filter.graph = { nodes = [ { type = builtin name = copy label = copy } ] }
             audio.channels = 2 audio.position = [ FL FR ]
             capture.props = { node.name = fx-sink media.class = Audio/Sink }
             playback.props = { node.name = fx-source media.class = Audio/Source } } }
])");
  const std::vector<Shape> shapes = {
      {"a virtual sink of pw-loopback",
       {"pw-loopback", "-n", "fx", "--capture-props=media.class=Audio/Sink node.name=fx"},
       {},
       "fx",
       "output.fx",
       false},
      {"a null sink played on to the speaker by module-loopback",
       {},
       {"module-null-sink sink_name=vsink",
        "module-loopback source=vsink.monitor sink=test-speaker "
        "sink_input_properties=node.name=vsink-loop"},
       "vsink",
       "vsink-loop",
       false},
      {"the speaker mirrored to a second sink by module-loopback",
       {},
       {"module-null-sink sink_name=mirror",
        "module-loopback source=test-speaker.monitor sink=mirror "
        "sink_input_properties=node.name=mirror-loop"},
       "test-speaker",
       "mirror-loop",
       false},
      {"a null sink's monitor remapped to a virtual microphone, looped to the speaker",
       {},
       {"module-null-sink sink_name=virt",
        "module-remap-source master=virt.monitor source_name=virtmic",
        "module-loopback source=virtmic sink=test-speaker "
        "sink_input_properties=node.name=virtmic-loop"},
       "virt",
       "virtmic-loop",
       false},
      {"a filter chain's virtual source looped to the speaker",
       {"pipewire", "-c", filterChain},
       {"module-loopback source=fx-source sink=test-speaker "
        "sink_input_properties=node.name=fx-loop"},
       "fx-sink",
       "fx-loop",
       false},
      {"a microphone played to the speaker by module-loopback",
       {},
       {"module-loopback source=test-mic sink=test-speaker "
        "sink_input_properties=node.name=mic-loop"},
       "test-speaker",
       "mic-loop",
       true},
  };
  // The kept tone once at its own level, the left-out one not at all, and
  // the capture linked to the kept player alone (and to the loopback where
  // it is taken); then the shape goes.
  auto expectOnce = [&](const Shape& shape, test::Child& tool) {
    Stereo s = expectKeptAndLeftOut(tool, 1000, 440);
    // Taken twice, the tone would come out at up to twice its level.
    for (const auto* channel : {&s.left, &s.right})
      EXPECT_NEAR(test::levelByTenths(*channel, 1000), kToneLevel, 0.05)
          << test::describeOverTime(s, 1000);
    std::vector<std::string> players = {"tone-1000"};
    if (shape.loopbackTaken) players.push_back(shape.loopback);
    EXPECT_EQ(intoCapture(), clockAnd(players));
    EXPECT_EQ(test::describe(test::stopChild(tool, SIGTERM)), "exited 0");
    unloadModules();
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::unique_ptr<test::ScopedChild> daemon;
    if (!shape.daemon.empty()) daemon = std::make_unique<test::ScopedChild>(shape.daemon, env_);
    for (const std::string& module : shape.modules) load(module);
    waitForPorts(shape.loopback);

    std::string target = std::string("--target=") + shape.sink;
    auto excluded = startPlayer("tone-440", {"pw-play", target, "-P", "{ node.name=tone-440 }",
                                             tone(440)});
    auto kept = startPlayer("tone-1000", {"pw-play", target, "-P", "{ node.name=tone-1000 }",
                                          tone(1000)});
    auto tool = capture((**excluded).pid);
    ready(**tool);
    expectOnce(shape, **tool);
  }
  // The same shapes made while the capture runs: their nodes and links come
  // in whatever order the server makes them, and the capture judges again
  // only what they change.
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string(shape.name) + ", made while the capture runs");
    // exec keeps the PID: the shell the capture leaves out is the player
    // once the shape is there.
    test::ScopedChild host({"sh", "-c",
                            std::string("read go; exec pw-play --target=") + shape.sink +
                                " -P '{ node.name=tone-440 }' \"$0\"",
                            tone(440)},
                           env_, test::Input::Pipe);
    auto tool = capture(host->pid);
    ready(**tool);
    // The modules first: a loopback may record a virtual source that comes
    // after it.
    for (const std::string& module : shape.modules) load(module);
    std::unique_ptr<test::ScopedChild> daemon;
    if (!shape.daemon.empty()) daemon = std::make_unique<test::ScopedChild>(shape.daemon, env_);
    waitForPorts(shape.loopback);
    ASSERT_EQ(write(host->in, "\n", 1), 1);
    waitForPorts("tone-440");
    std::string target = std::string("--target=") + shape.sink;
    auto kept = startPlayer("tone-1000", {"pw-play", target, "-P", "{ node.name=tone-1000 }",
                                          tone(1000)});
    expectOnce(shape, **tool);
  }
}

// A native client's process is the one the kernel names, whatever it
// claims: a player that claims another PID is left out all the same, and
// one that claims the left-out PID is taken.
TEST_F(DesktopGraphTest, KnowsANativeClientByItsVerifiedPid) {
  auto excluded = startPlayer("tone-440", {"pw-play", "-P", "{ node.name=tone-440 }", tone(440)},
                              test::claimingPid(temp_.path(), "1"));
  std::string excludedPid = std::to_string((**excluded).pid);
  auto kept = startPlayer("tone-1000", {"pw-play", "-P", "{ node.name=tone-1000 }", tone(1000)},
                          test::claimingPid(temp_.path(), excludedPid));
  // The claim on the stream itself counts no more than the client's.
  auto keptToo = play("tone-1700", tone(1700), "application.process.id=" + excludedPid);
  auto tool = capture((**excluded).pid);
  ready(**tool);
  Stereo s = expectKeptAndLeftOut(**tool, 1000, 440);
  for (const auto* channel : {&s.left, &s.right})
    EXPECT_GT(levelByTenths(*channel, 1700), kPresent) << describeTones(s, {1700});
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// PulseAudio clients (through pipewire-pulse, which speaks for them) and
// ALSA clients (through PipeWire's ALSA device) are left out and taken by
// their own PIDs like native ones.
TEST_F(DesktopGraphTest, TreatsPulseAudioAndAlsaClientsLikeNativeOnes) {
  struct Kind {
    const char* name;
    std::vector<std::string> player;  // the file is added
    std::string nameVariable;         // how the node gets its name
    std::string nameFormat;           // printf-like: %s is the name
  };
  const std::vector<Kind> kinds = {
      {"PulseAudio", {"paplay"}, "PULSE_PROP", "node.name=%s"},
      {"ALSA", {"aplay", "-q", "-D", "pipewire"}, "PIPEWIRE_PROPS", "{ node.name=%s }"},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    auto start = [&](const std::string& name, double frequency) {
      std::vector<std::string> argv = kind.player;
      argv.push_back(tone(frequency));
      std::string props = kind.nameFormat;
      props.replace(props.find("%s"), 2, name);
      return startPlayer(name, argv, {kind.nameVariable + "=" + props});
    };
    auto excluded = start("tone-440", 440);
    auto kept = start("tone-1000", 1000);
    auto tool = capture((**excluded).pid);
    ready(**tool);
    expectKeptAndLeftOut(**tool, 1000, 440);
    EXPECT_EQ(intoCapture(), clockAnd({"tone-1000"}));
    EXPECT_EQ(test::describe(tool->stop()), "exited 0");
  }
}

// A graph already running at 44100 Hz, though 48000 is the configured rate:
// the capture runs at the graph's rate, the ready line names it, and the
// tone keeps its pitch.
TEST_F(DesktopGraphTest, StartsAtTheRateTheGraphRunsAt) {
  auto player = play("tone-1000", tone(1000, 2, 44100));
  ASSERT_TRUE(runsAt("test-speaker", 44100));
  auto tool = capture(0);
  EXPECT_EQ(ready(**tool), "44100 Hz\n");
  ASSERT_TRUE(hears(**tool, {1000}));
  Stereo s = listen(**tool, 1);
  SCOPED_TRACE(describeTones(s, {1000, 1000 * 48000.0 / 44100}));
  EXPECT_GT(levelByTenths(s.left, 1000), kApartRatio * amplitude(s.left, 1000 * 48000.0 / 44100));
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// The graph switches to 44100 Hz while the capture runs at 48000: samples
// keep coming and a 44.1 kHz tone keeps its pitch.
TEST_F(DesktopGraphTest, KeepsPitchAndFlowWhenTheGraphChangesRate) {
  auto tool = capture(0);
  EXPECT_EQ(ready(**tool), "48000 Hz\n");
  auto player = play("tone-1000", tone(1000, 2, 44100));
  ASSERT_TRUE(hears(**tool, {1000}));
  ASSERT_TRUE(runsAt("test-speaker", 48000));

  test::PcmRecorder stream((**tool).out);
  run({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"});
  ASSERT_TRUE(runsAt("test-speaker", 44100));
  const double switched = stream.seconds();
  ASSERT_TRUE(stream.reaches(switched + 1));
  Stereo s = stream.between(switched, switched + 1);
  SCOPED_TRACE(describeTones(s, {1000, 1000 * 48000.0 / 44100, 1000 * 44100 / 48000.0}));
  EXPECT_GT(levelByTenths(s.left, 1000), kPresent);
  EXPECT_GT(levelByTenths(s.left, 1000), kApartRatio * amplitude(s.left, 1000 * 48000.0 / 44100));
  EXPECT_GT(levelByTenths(s.left, 1000), kApartRatio * amplitude(s.left, 1000 * 44100 / 48000.0));
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// The default output, the capture's clock, goes away while another sink
// remains: samples keep coming and the player, moved to the other sink, is
// still heard.
TEST_F(DesktopGraphTest, KeepsCapturingWhenTheDefaultOutputGoes) {
  load("module-null-sink sink_name=spare");
  run({"pactl", "set-default-sink", "spare"});
  auto player = play("tone-1000", tone(1000));
  auto tool = capture(0);
  ready(**tool);
  ASSERT_TRUE(hears(**tool, {1000}));

  test::PcmRecorder stream((**tool).out);
  unloadModules();
  ASSERT_TRUE(test::eventually("the spare sink to leave the graph", 10,
                               [&] { return node("spare").state.empty(); }));
  const double gone = stream.seconds();
  EXPECT_TRUE(test::eventually("the moved player to be heard again", 10, [&] {
    return stream.seconds() >= gone + 0.5 && test::loud(stream.last(0.5), 1000);
  }));
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

}  // namespace
