// Capture on default sinks of other layouts than stereo: each player is
// folded to stereo as it made its sound, not as PipeWire spread it over the
// speaker's channels.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "pipewire/harness.h"
#include "pipewire/listening.h"

namespace {

using test::amplitude;
using test::describeTones;
using test::kToneLevel;
using test::Stereo;

constexpr double kMinus3dB = 0.70710678;

// Sound a speaker of layout would play of a player, folded to stereo.
struct Sound {
  const char* name;
  double frequency;
  int channels;
  const char* channelMap;  // pw-play's --channel-map; null for the file's own
  const char* remix;       // sox's remix of a mono tone, null for the tone in every channel
};

// A 6-channel player's centre alone, and every channel at once (-10.5 dBFS
// each, in phase: the loudest that a fold that gained would clip).
const Sound kStereo300{"a stereo player at 300 Hz", 300, 2, nullptr, nullptr};
const Sound kStereo5k{"a stereo player at 5 kHz", 5000, 2, nullptr, nullptr};
const Sound kCentre{"a 5.1 player's centre", 1000, 6, "FL,FR,FC,LFE,RL,RR", "0 0 1 0 0 0"};
const Sound kEveryChannel{"a 5.1 player, every channel", 700, 6, "FL,FR,FC,LFE,RL,RR", nullptr};

struct Case {
  const char* layout;
  const char* channelMap;  // module-null-sink's channel_map
  const Sound* sound;
  double level;  // expected on each side, as a fraction of the tone's
};

class SpeakerLayoutTest : public test::ListeningTest {
 protected:
  void SetUp() override { useServer(test::kDesktopServer); }
  void TearDown() override {
    run({"pactl", "set-default-sink", "test-speaker"});
    if (!module_.empty()) run({"pactl", "unload-module", module_});
  }

  // A null sink of channelMap as the default sink, for this case alone.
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

  std::string file(const Sound& sound) {
    if (sound.remix == nullptr) return tone(sound.frequency, sound.channels);
    std::string path = temp_.path() + "/remix-" + std::to_string(int(sound.frequency)) + ".wav";
    std::vector<std::string> argv = {"sox",
                                     "-n",
                                     "-r",
                                     "48000",
                                     "-b",
                                     "16",
                                     path,
                                     "synth",
                                     "60",
                                     "sine",
                                     std::to_string(sound.frequency),
                                     "vol",
                                     std::to_string(kToneLevel),
                                     "remix"};
    std::istringstream channels(sound.remix);
    for (std::string channel; channels >> channel;) argv.push_back(channel);
    run(argv);
    return path;
  }

  std::string module_;
};

TEST_F(SpeakerLayoutTest, FoldsEachPlayerToStereoAsItMadeIt) {
  const char* kStereoMap = "front-left,front-right";
  const char* kMonoMap = "mono";
  const char* k51Map = "front-left,front-right,front-center,lfe,rear-left,rear-right";
  const char* k71Map =
      "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";
  // On 5.1 and 7.1 speakers the 5.1 player's own channels are taken and
  // folded here: FL + FC and RL at -3 dB = 1 + 2 x 0.7071, LFE left out. A
  // stereo or mono speaker carries PipeWire's own downmix of it, which is
  // taken as the speaker plays it: the centre at -3 dB, LFE at -9 dB, a
  // mono speaker's one channel on both sides at full level, and a stereo
  // player's two channels at -3 dB each into a mono speaker. Six loud
  // channels in one mono one clip on the speaker itself, so that case is
  // not here.
  const double kFoldedFiveOne = 1 + 2 * kMinus3dB;
  const double kDownmixedFiveOne = kFoldedFiveOne + 0.5 * kMinus3dB;
  const std::vector<Case> cases = {
      {"stereo", kStereoMap, &kStereo300, 1},
      {"stereo", kStereoMap, &kStereo5k, 1},
      {"stereo", kStereoMap, &kCentre, kMinus3dB},
      {"stereo", kStereoMap, &kEveryChannel, kDownmixedFiveOne},
      {"mono", kMonoMap, &kStereo300, 2 * kMinus3dB},
      {"mono", kMonoMap, &kStereo5k, 2 * kMinus3dB},
      {"mono", kMonoMap, &kCentre, 1},
      {"5.1", k51Map, &kStereo300, 1},
      {"5.1", k51Map, &kStereo5k, 1},
      {"5.1", k51Map, &kCentre, kMinus3dB},
      {"5.1", k51Map, &kEveryChannel, kFoldedFiveOne},
      {"7.1", k71Map, &kStereo300, 1},
      {"7.1", k71Map, &kStereo5k, 1},
      {"7.1", k71Map, &kCentre, kMinus3dB},
      {"7.1", k71Map, &kEveryChannel, kFoldedFiveOne},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sound->name) + " on a " + c.layout + " speaker");
    useSpeaker(c.channelMap);
    std::vector<std::string> argv = {"pw-play", "-P", "{ node.name=layout-player }"};
    if (c.sound->channelMap) argv.push_back(std::string("--channel-map=") + c.sound->channelMap);
    argv.push_back(file(*c.sound));
    auto player = startPlayer("layout-player", argv);
    auto tool = capture(0);
    EXPECT_EQ(test::readLine((**tool).err, 10).rfind("ready ", 0), 0u);
    ASSERT_TRUE(listenFor(
        **tool, [&](const Stereo& s) { return amplitude(s.left, c.sound->frequency) > 0.01; }));
    listen(**tool, 0.3);  // links made after the first one settle
    Stereo s = listen(**tool, 1);
    SCOPED_TRACE(describeTones(s, {c.sound->frequency}));
    int clipped = 0;
    for (const auto* channel : {&s.left, &s.right}) {
      for (double v : *channel) clipped += v >= 32767 / 32768.0 || v <= -1;
      double db = 20 * std::log10(amplitude(*channel, c.sound->frequency) / (kToneLevel * c.level));
      EXPECT_LT(std::abs(db), 1.0) << db << " dB off";
    }
    EXPECT_EQ(clipped, 0);
    EXPECT_EQ(test::describe(tool->stop()), "exited 0");
    player->stop();
    dropSpeaker();
  }
}

}  // namespace
