// SPDX-License-Identifier: MIT
// Capture on default sinks of every common layout: each player comes out at
// the level it has on stereo speakers, whatever PipeWire made of it for the
// speaker's channels, flat over frequency and never clipped.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pipewire/harness.h"
#include "pipewire/listening.h"

namespace {

using test::amplitude;
using test::describeTones;
using test::Stereo;

// A player: its channels, as pw-play labels them, and which of them carry
// its tone (LFE carries none: what a speaker does with it below its cut-off
// is no level).
struct Player {
  const char* name;
  double frequency;
  const char* channelMap;  // pw-play's --channel-map
  const char* remix;       // sox's remix of a mono tone into the channels
};

// Played all at once, each at its own frequency; at 0.06 of full scale a
// channel they sum to less than 0.7 on stereo speakers.
constexpr double kLevel = 0.06;
const Player kPlayers[] = {
    {"mono", 400, "MONO", "1"},
    {"mono, high", 6000, "MONO", "1"},
    {"mono labelled front centre", 600, "FC", "1"},
    {"stereo", 300, "FL,FR", "1 1"},
    {"stereo, high", 5000, "FL,FR", "1 1"},
    {"5.1", 700, "FL,FR,FC,LFE,RL,RR", "1 1 1 0 1 1"},
    {"7.1", 900, "FL,FR,FC,LFE,RL,RR,SL,SR", "1 1 1 0 1 1 1 1"},
    {"two channels of no known position", 1100, "AUX0,AUX1", "1 1"},
};

// module-null-sink's channel_map of each speaker; stereo first, the level
// every other is held to.
const std::pair<const char*, const char*> kSpeakers[] = {
    {"stereo", "front-left,front-right"},
    {"mono", "mono"},
    {"2.1", "front-left,front-right,lfe"},
    {"4.0", "front-left,front-right,rear-left,rear-right"},
    {"5.1", "front-left,front-right,front-center,lfe,rear-left,rear-right"},
    {"5.1 with side speakers", "front-left,front-right,front-center,lfe,side-left,side-right"},
    {"7.1", "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right"},
};

// Where the speaker lacks positions a player has, PipeWire's own downmix
// into the speaker's ports is what the speaker plays, and its level is
// PipeWire's: these are held only to be heard on both sides, unclipped.
// A mono speaker's downmix of several channels (0.3.65 gains 3 dB on what
// it plays on stereo speakers, 1.4 loses up to 11 dB on surround players),
// or of a lone front centre; 7.1 on 4.0 speakers, whose rears take the
// sides too (1.3 dB over).
bool speakerDecides(const std::string& speaker, const Player& player) {
  const std::string name = player.name;
  if (speaker == "mono") return name != "mono" && name != "mono, high";
  return speaker == "4.0" && name == "7.1";
}

// A lone front centre on a speaker with a centre is taken at -3 dB a side,
// as PipeWire 1.4 plays it on stereo speakers (0.3.65 plays it 6 dB louder
// there, and that is what a stereo speaker's capture holds).
bool centreAlone(const std::string& speaker, const Player& player) {
  return std::string(player.name) == "mono labelled front centre" &&
         (speaker.rfind("5.1", 0) == 0 || speaker == "7.1");
}

class SpeakerLayoutTest : public test::ListeningTest {
 protected:
  void SetUp() override { useServer(test::kDesktopServer); }
  void TearDown() override {
    run({"pactl", "set-default-sink", "test-speaker"});
    if (!module_.empty()) run({"pactl", "unload-module", module_});
  }

  // A null sink of channelMap as the default sink, for this layout alone.
  void useSpeaker(const char* channelMap) {
    module_ = run({"pactl", "load-module", "module-null-sink", "sink_name=layout",
                   std::string("channel_map=") + channelMap});
    while (!module_.empty() && module_.back() == '\n') module_.pop_back();
    ASSERT_FALSE(module_.empty()) << "no sink of " << channelMap;
    run({"pactl", "set-default-sink", "layout"});
  }

  void dropSpeaker() {
    run({"pactl", "set-default-sink", "test-speaker"});
    run({"pactl", "unload-module", module_});
    module_.clear();
  }

  std::string file(const Player& player) {
    std::string path = temp_.path() + "/layout-" + std::to_string(int(player.frequency)) + ".wav";
    std::vector<std::string> argv = {"sox", "-n", "-r", "48000", "-b", "16", path, "synth", "60",
                                     "sine", std::to_string(player.frequency), "vol",
                                     std::to_string(kLevel), "remix"};
    std::istringstream channels(player.remix);
    for (std::string channel; channels >> channel;) argv.push_back(channel);
    run(argv);
    return path;
  }

  std::string module_;
};

TEST_F(SpeakerLayoutTest, EachPlayerAtItsStereoLevelOnEveryLayout) {
  std::map<std::string, std::pair<double, double>> stereoLevels;  // player -> left, right
  for (const auto& [layout, channelMap] : kSpeakers) {
    SCOPED_TRACE(std::string("a ") + layout + " speaker");
    useSpeaker(channelMap);
    std::vector<std::unique_ptr<test::ScopedChild>> players;
    for (const Player& p : kPlayers) {
      const std::string name = "layout-" + std::to_string(int(p.frequency));
      players.push_back(startPlayer(name, {"pw-play", "-P", "{ node.name=" + name + " }",
                                           std::string("--channel-map=") + p.channelMap,
                                           file(p)}));
    }
    auto tool = capture(0);
    EXPECT_EQ(test::readLine((**tool).err, 10).rfind("ready ", 0), 0u);
    ASSERT_TRUE(listenFor(**tool, [](const Stereo& s) {
      return amplitude(s.left, kPlayers[0].frequency) > kLevel / 2 &&
             amplitude(s.left, kPlayers[3].frequency) > kLevel / 2;
    }));
    listen(**tool, 0.5);  // links made after the first ones settle
    Stereo s = listen(**tool, 1);
    int clipped = 0;
    for (const auto* channel : {&s.left, &s.right})
      for (double v : *channel) clipped += v >= 32767 / 32768.0 || v <= -1;
    EXPECT_EQ(clipped, 0);
    for (const Player& p : kPlayers) {
      const double left = amplitude(s.left, p.frequency), right = amplitude(s.right, p.frequency);
      if (std::string(layout) == "stereo") {
        stereoLevels[p.name] = {left, right};
        EXPECT_GT(std::min(left, right), kLevel / 2) << p.name << " is not heard on stereo speakers";
        continue;
      }
      auto [stereoLeft, stereoRight] = stereoLevels[p.name];
      if (centreAlone(layout, p)) stereoLeft = stereoRight = kLevel * M_SQRT1_2;
      const double dbLeft = 20 * std::log10(left / stereoLeft);
      const double dbRight = 20 * std::log10(right / stereoRight);
      EXPECT_LT(std::max(std::abs(dbLeft), std::abs(dbRight)), speakerDecides(layout, p) ? 20 : 1.0)
          << p.name << ": " << dbLeft << " / " << dbRight << " dB from its level ("
          << stereoLeft / kLevel << " / " << stereoRight / kLevel << " of its tone)";
    }
    EXPECT_EQ(test::describe(tool->stop()), "exited 0");
    players.clear();
    dropSpeaker();
  }
}

}  // namespace
