// SPDX-License-Identifier: MIT
// The capture's node is the tool's own: an application that names it as the
// device to play to or record from, through PipeWire or PulseAudio, is never
// linked to it, and plays or records where it would have without it. Mixers
// list the capture as a recording, by a node of its own that nothing can
// link to either.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include <set>
#include <string>
#include <vector>

#include "pipewire/harness.h"
#include "pipewire/own_client.h"
#include "pipewire/listening.h"

namespace {

using test::amplitude;
using test::kPresent;

class PrivateNodeTest : public test::ListeningTest {
 protected:
  void SetUp() override { useServer(test::kDesktopServer); }

  // The capture node's name, read from its ports (not those of the node
  // that mixes the players it takes one by one, named after it).
  std::string captureNode() {
    for (int i = 0; i < 100; ++i) {
      std::string ports = run({"pw-link", "-i"});
      for (size_t at = ports.find("vep-capture-"); at != std::string::npos;
           at = ports.find("vep-capture-", at + 1)) {
        std::string node = ports.substr(at, ports.find(':', at) - at);
        if (!node.ends_with("-players")) return node;
      }
      usleep(100000);
    }
    ADD_FAILURE() << "the capture's node never showed its ports";
    return "";
  }

  // Links that have our node on either side.
  std::set<std::string> linksOfOurs() {
    std::set<std::string> ours;
    for (const std::string& link : links())
      if (link.find("vep-capture-") != std::string::npos) ours.insert(link);
    return ours;
  }
};

// Each application is left out of the capture (by the PID its launcher
// hands on with exec) so that any link from it to our node could only be
// one it asked for: none may exist, and its tone is not heard.
TEST_F(PrivateNodeTest, NoApplicationCanChooseTheCapture) {
  struct Attempt {
    const char* name;
    std::string command;   // run by sh with the node's name in $node
    const char* fallback;  // a link the application gets instead
  };
  const std::string file = temp_.path() + "/aimed.wav";
  // pw-play and pw-record name their target in target.object.
  const Attempt attempts[] = {
      {"pw-play --target", "exec pw-play --target \"$node\" -P '{ node.name=aimed }' " + tone(440),
       "aimed:output_FL -> test-speaker:playback_FL"},
      {"paplay -d", "exec paplay --property=node.name=aimed -d \"$node\" " + tone(440),
       "aimed:output_FL -> test-speaker:playback_FL"},
      {"pw-record --target", "exec pw-record --target \"$node\" -P '{ node.name=aimed }' " + file,
       "test-mic:capture_FL -> aimed:input_FL"},
      {"parec -d", "exec parec --property=node.name=aimed -d \"$node\" >/dev/null",
       "test-mic:capture_FL -> aimed:input_FL"},
      {"pw-play --target, the listed recording",
       "exec pw-play --target \"$node-recording\" -P '{ node.name=aimed }' " + tone(440),
       "aimed:output_FL -> test-speaker:playback_FL"},
      {"pw-play --target, the node that mixes the players",
       "exec pw-play --target \"$node-players\" -P '{ node.name=aimed }' " + tone(440),
       "aimed:output_FL -> test-speaker:playback_FL"},
  };
  for (const Attempt& attempt : attempts) {
    SCOPED_TRACE(attempt.name);
    test::ScopedChild application({"sh", "-c", "read node; " + attempt.command}, env_,
                                  test::Input::Pipe);
    auto tool = capture(application->pid);
    ASSERT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");
    std::string node = captureNode() + "\n";
    ASSERT_EQ(write(application->in, node.data(), node.size()), ssize_t(node.size()));

    // Time for the session manager to look for the target and give up.
    listen(**tool, 2);
    test::Stereo s = listen(**tool, 1);
    EXPECT_LT(amplitude(s.left, 440), kPresent / 10);
    EXPECT_EQ(linksOfOurs(),
              (std::set<std::string>{"test-speaker:monitor_FL -> " +
                                     node.substr(0, node.size() - 1) + ":input_BC"}));
    EXPECT_TRUE(links().count(attempt.fallback)) << attempt.fallback;
    EXPECT_EQ(test::describe(tool->stop()), "exited 0");
  }
}

// Another client links a left-out host's ports into each of our nodes, as
// pw-link or a patchbay would: the link is removed at once, so no tenth of a
// second of the stream, from before the link was asked for on, holds the
// host, and the player taken is heard throughout.
TEST_F(PrivateNodeTest, ALinkFromAnotherClientIsRemovedAtOnce) {
  auto host = play("host-440", tone(440));
  auto player = play("tone-1000", tone(1000));
  auto tool = capture((*host)->pid);
  ASSERT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");
  const std::string node = captureNode();
  test::PcmRecorder stream((**tool).out);
  ASSERT_TRUE(test::eventually("the player to be heard", 10, [&] {
    return test::loud(stream.last(0.5), 1000);
  }));
  const std::string inputs = run({"pw-link", "-i"});
  for (const std::string& into : {node + ":", node + "-players:"}) {
    SCOPED_TRACE(into);
    const double from = stream.seconds();
    for (const char* side : {"FL", "FR"}) {
      // The input of that position, whatever PipeWire named it.
      size_t at = inputs.find(into);
      while (at != std::string::npos && !inputs.substr(at, inputs.find('\n', at) - at).ends_with(
                                            std::string("_") + side))
        at = inputs.find(into, at + 1);
      ASSERT_NE(at, std::string::npos) << inputs;
      // pw-link says the link was made (0.3.65) or, where it waits for the
      // link to settle, that it failed (1.4): either way it was made.
      run({"pw-link", "host-440:output_" + std::string(side),
           inputs.substr(at, inputs.find('\n', at) - at)});
    }
    ASSERT_TRUE(stream.reaches(from + 1.5));
    test::Stereo s = stream.between(from, from + 1.5);
    for (const std::vector<double>* channel : {&s.left, &s.right})
      for (const std::vector<double>& tenth : test::tenths(*channel))
        ASSERT_LT(amplitude(tenth, 440), kPresent / 30) << test::describeOverTime(s, 440);
    EXPECT_TRUE(test::loud(s, 1000)) << test::describeOverTime(s, 1000);
    for (const std::string& port : linksInto("vep-capture-"))
      EXPECT_EQ(port.find("host-440:"), std::string::npos) << port << " is linked into " << into;
  }
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// While the capture runs, PulseAudio mixers list a recording of the host
// (here this test program) named "Vep system sound"; moving it to a source moves nothing,
// the session manager goes on linking new players, and the recording goes
// with the tool.
TEST_F(PrivateNodeTest, MixersListTheCaptureAsARecording) {
  auto tool = capture(0);
  ASSERT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");
  std::string node = captureNode();
  std::string listed;
  for (int i = 0; i < 100 && listed.find(node + "-recording") == std::string::npos; ++i) {
    if (i > 0) usleep(100000);
    listed = run({"pactl", "list", "source-outputs"});
  }
  for (const std::string& line :
       {"node.name = \"" + node + "-recording\"",
        std::string("application.name = \"vep_pipewire_tests\""),
        std::string("media.name = \"Vep system sound\""),
        std::string("device.description = \"Vep system sound\""),
        std::string("application.icon_name = \"media-record\"")})
    EXPECT_NE(listed.find(line), std::string::npos) << line << " in:\n" << listed;
  // A running recording, where the server reads that from the node's
  // properties (PipeWire 1.x); 0.3.65 takes it from the node's own state,
  // and this node is never scheduled.
  const bool readsCorked = run({"pactl", "info"}).find("on PipeWire 0.") == std::string::npos;
  EXPECT_NE(listed.find(readsCorked ? "Corked: no" : "Corked: yes"), std::string::npos) << listed;

  size_t at = listed.find("Source Output #");
  ASSERT_NE(at, std::string::npos);
  std::string index = listed.substr(at + 15, listed.find('\n', at) - at - 15);
  run({"pactl", "move-source-output", index, "test-mic"});
  auto player = play("tone-1000", tone(1000));
  EXPECT_TRUE(listenFor(**tool, [](const test::Stereo& s) {
    return amplitude(s.left, 1000) > kPresent && amplitude(s.right, 1000) > kPresent;
  }));
  EXPECT_TRUE(links().count("tone-1000:output_FL -> test-speaker:playback_FL"));
  // Nobody is left out, so the speaker's whole mix stands for its players.
  EXPECT_EQ(linksOfOurs(),
            (std::set<std::string>{"test-speaker:monitor_FL -> " + node + ":input_BC",
                                   "test-speaker:monitor_FL -> " + node + ":input_BLC",
                                   "test-speaker:monitor_FR -> " + node + ":input_BRC"}));

  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = run({"pactl", "list", "source-outputs"}).find("vep-capture-") == std::string::npos;
    if (!gone) usleep(100000);
  }
  EXPECT_TRUE(gone) << "the recording outlived the tool";
}

// Mixers list the recording as the host's, the process that started the
// tool: by the application.name its own client states, else by its name as
// started; as vepaudio's only when no host stands behind the tool (its
// parent is init, here in a PID namespace of its own, with its own /proc so
// that the sanitizers can stop the tool's threads at its exit).
TEST_F(PrivateNodeTest, TheRecordingIsListedAsTheHosts) {
  struct Case {
    const char* name;
    const char* client;  // the host's own client's application.name, if any
    std::vector<std::string> argv;
    const char* listed;
  };
  const Case cases[] = {
      {"a host without a client", nullptr, {VEPAUDIO_PATH, "tap", "0"}, "vep_pipewire_tests"},
      {"a host with a client", "Host With A Client", {VEPAUDIO_PATH, "tap", "0"},
       "Host With A Client"},
      {"no host", nullptr,
       {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "sh", "-c", "\"$0\" tap 0; :",
        VEPAUDIO_PATH},
       "vepaudio"},
  };
  const bool root = geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.argv[0] == std::string("unshare") && !root) continue;
    std::unique_ptr<test::OwnClient> client;
    if (c.client) {
      client = std::make_unique<test::OwnClient>(env_, c.client);
      ASSERT_TRUE(client->connected());
    }
    test::ScopedChild tool(c.argv, env_, test::Input::Pipe);
    ASSERT_EQ(test::readLine(tool->err, 10), "ready 48000 Hz\n");
    std::string node = captureNode();
    std::string listed;
    ASSERT_TRUE(test::eventually("pactl to list the recording", 10, [&] {
      listed = run({"pactl", "list", "source-outputs"});
      return listed.find(node + "-recording") != std::string::npos;
    }));
    EXPECT_NE(listed.find("application.name = \"" + std::string(c.listed) + "\""),
              std::string::npos)
        << listed;
    EXPECT_NE(listed.find("media.name = \"Vep system sound\""), std::string::npos) << listed;
    // Its input's end: unshare holds back SIGTERM while it waits.
    test::closeFd(tool->in);
    EXPECT_EQ(test::describe(tool.stop(0)), "exited 0");
  }
  if (!root) GTEST_SKIP() << "the case without a host needs root for its PID namespace";
}

// The listed recording's mute and volume act on the capture as they do on a
// recorder's stream, from half a second after a mixer sets them: muted, it
// holds silence of its length; at 50 % it holds the samples scaled as the
// mixer shows it, PulseAudio's cubic scale (0.5³ = 0.125). Mixers show what
// was set.
TEST_F(PrivateNodeTest, TheListedRecordingsMuteAndVolumeActOnTheCapture) {
  auto player = play("tone-1000", tone(1000));
  auto tool = capture(0);
  ASSERT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");
  std::string node = captureNode();
  ASSERT_TRUE(listenFor(**tool, [](const test::Stereo& s) {
    return amplitude(s.left, 1000) > kPresent && amplitude(s.right, 1000) > kPresent;
  }));
  std::string listed = run({"pactl", "list", "source-outputs"});
  size_t at = listed.find("Source Output #");
  ASSERT_NE(at, std::string::npos) << listed;
  const std::string index = listed.substr(at + 15, listed.find('\n', at) - at - 15);
  const test::Stereo full = listen(**tool, 0.5);

  struct Step {
    const char* name;
    std::vector<std::string> pactl;
    double ratio;        // of the full tone's amplitude, each side
    const char* shown;   // in pactl's listing
  };
  const Step steps[] = {
      {"50 %", {"pactl", "set-source-output-volume", index, "50%"}, 0.125, "/  50% /"},
      {"muted", {"pactl", "set-source-output-mute", index, "1"}, 0, "Mute: yes"},
      {"unmuted, still 50 %", {"pactl", "set-source-output-mute", index, "0"}, 0.125, "Mute: no"},
      {"100 %", {"pactl", "set-source-output-volume", index, "100%"}, 1, "/ 100% /"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    run(step.pactl);
    listen(**tool, 0.5);
    const test::Stereo s = listen(**tool, 0.5);
    for (auto [side, was] : {std::pair(&s.left, &full.left), std::pair(&s.right, &full.right)}) {
      const double ratio = amplitude(*side, 1000) / amplitude(*was, 1000);
      EXPECT_NEAR(ratio, step.ratio, 0.01);
      if (step.ratio == 0) {
        double peak = 0;
        for (double v : *side) peak = std::max(peak, std::abs(v));
        EXPECT_EQ(peak, 0) << "a muted capture holds silence";
      }
    }
    EXPECT_EQ(s.left.size(), size_t(0.5 * test::kOutputRate));
    EXPECT_NE(run({"pactl", "list", "source-outputs"}).find(step.shown), std::string::npos);
  }
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// Killing the listed recording in a mixer stops the capture, as killing a
// recorder's stream stops pw-record or parec: status 0, nothing more said.
// A mixer's kill reaches the server as the removal of the listed node, which
// Debian's pactl cannot ask for; pw-cli does it the same way.
TEST_F(PrivateNodeTest, KillingTheListedRecordingEndsTheCapture) {
  auto tool = capture(0);
  ASSERT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");
  std::string node = captureNode();
  std::string listed;
  ASSERT_TRUE(test::eventually("pactl to list the recording", 10, [&] {
    listed = run({"pactl", "list", "source-outputs"});
    return listed.find(node + "-recording") != std::string::npos;
  }));
  size_t at = listed.find("object.id = \"");
  ASSERT_NE(at, std::string::npos) << listed;
  at += 13;
  run({"pw-cli", "destroy", listed.substr(at, listed.find('"', at) - at)});
  EXPECT_EQ(test::describe(test::waitFor((**tool).pid, 5)), "exited 0");
  (**tool).pid = -1;
  EXPECT_EQ(test::readAll((**tool).err, 0.2), "");
}

}  // namespace
