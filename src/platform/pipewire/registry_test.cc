// SPDX-License-Identifier: MIT
#include "platform/pipewire/registry.h"

#include <gtest/gtest.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace {

using pwb::Global;
using pwb::Globals;

// A dictionary of key and value pairs, as the registry and info events
// give them.
struct Dict {
  // The items are copied into items_ first because dict_ only borrows that array. A copied Dict
  // would still point at the items of the one it came from, so hand it on through get() and keep
  // it alive meanwhile. The key and value strings are borrowed too.
  Dict(std::initializer_list<spa_dict_item> items) : items_(items) {
    dict_ = SPA_DICT_INIT(items_.data(), uint32_t(items_.size()));
  }
  const spa_dict* get() const { return &dict_; }

 private:
  std::vector<spa_dict_item> items_;
  spa_dict dict_;
};

// A raw audio Format param with these positions (none: unpositioned).
struct Format {
  // The number of positions sets the channel count, even when positioned is false: {0, 0} then
  // means two channels that have no places. There may be no more positions than info.position has
  // room for, as the loop doesn't check.
  Format(uint32_t rate, std::vector<uint32_t> positions, bool positioned = true) {
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate;
    info.channels = uint32_t(positions.size());
    if (!positioned) info.flags |= SPA_AUDIO_FLAG_UNPOSITIONED;
    for (size_t i = 0; i < positions.size(); ++i) info.position[i] = positions[i];
    pod = spa_format_audio_raw_build(&b, SPA_PARAM_Format, &info);
  }
  // Holds the built param that pod points into, so a Format must outlive each use of its pod and
  // should not be copied.
  uint8_t buffer[1024];
  const spa_pod* pod = nullptr;
};

// Returned by value, since the map that holds the entry ends with this call.
Global node(const char* mediaClass) {
  Globals globals;
  Dict props{{PW_KEY_MEDIA_CLASS, mediaClass}};
  return pwb::addGlobal(globals, 30, PW_TYPE_INTERFACE_Node, props.get());
}

// A format's rate is kept for every node; the channel positions only for a
// playback stream, which tells of them only when they change.
TEST(RegistryMirror, FormatsKeepTheRateAndAPlayersPositions) {
  using Channels = std::optional<std::vector<std::string>>;
  const Format stereo(48000, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR});
  const Format surround(44100, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_FC,
                                SPA_AUDIO_CHANNEL_LFE, SPA_AUDIO_CHANNEL_RL, SPA_AUDIO_CHANNEL_RR});
  const Format unpositioned(48000, {0, 0}, false);
  // The builder leaves out a rate of 0, so this is a raw audio format that names no rate.
  const Format noRate(0, {SPA_AUDIO_CHANNEL_MONO});
  uint8_t videoBuffer[512];
  spa_pod_builder vb = SPA_POD_BUILDER_INIT(videoBuffer, sizeof videoBuffer);
  spa_video_info_raw videoInfo{};
  videoInfo.format = SPA_VIDEO_FORMAT_RGB;
  // A well-formed Format param, but of raw video: it must be turned down for its media type, not
  // for being broken.
  const spa_pod* video = spa_format_video_raw_build(&vb, SPA_PARAM_Format, &videoInfo);

  // What one noteFormat call gets, what it must return, and what the node must hold afterwards. In
  // channels, nullopt means that nothing is kept, while an empty list means a format came without
  // positions.
  struct Step {
    const spa_pod* format;
    bool changed;
    std::optional<uint32_t> rate;
    Channels channels;
  };
  struct Case {
    const char* name;
    const char* mediaClass;
    std::vector<Step> steps;
  };
  // The expected result follows the positions, not the rate: the sink's rate goes from unset to
  // 44100 and the call still returns false. Going from nullopt to an empty list counts as a
  // change, so the unpositioned first step returns true.
  const std::vector<Case> cases = {
      {"a player's stereo, again, then 5.1",
       "Stream/Output/Audio",
       {{stereo.pod, true, 48000, Channels({{"FL", "FR"}})},
        {stereo.pod, false, 48000, Channels({{"FL", "FR"}})},
        {surround.pod, true, 44100, Channels({{"FL", "FR", "FC", "LFE", "RL", "RR"}})}}},
      {"a player without positions, then with", "Stream/Output/Audio",
       {{unpositioned.pod, true, 48000, Channels(std::vector<std::string>{})},
        {stereo.pod, true, 48000, Channels({{"FL", "FR"}})}}},
      {"a sink keeps only the rate", "Audio/Sink", {{surround.pod, false, 44100, std::nullopt}}},
      {"what is no raw audio format changes nothing", "Stream/Output/Audio",
       {{stereo.pod, true, 48000, Channels({{"FL", "FR"}})},
        {video, false, 48000, Channels({{"FL", "FR"}})},
        {noRate.pod, false, 48000, Channels({{"FL", "FR"}})},
        {nullptr, false, 48000, Channels({{"FL", "FR"}})}}},
  };
  for (const Case& c : cases) {
    // One node serves all steps of a case, so each step starts from what the one before left; the
    // next case gets a new node.
    Global g = node(c.mediaClass);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      EXPECT_EQ(pwb::noteFormat(g, step.format), step.changed) << c.name << ", step " << i;
      EXPECT_EQ(g.formatRate, step.rate) << c.name << ", step " << i;
      EXPECT_EQ(g.formatChannels, step.channels) << c.name << ", step " << i;
    }
  }
}

// The server reuses IDs: a global announced again under an ID keeps
// nothing of the one before, while info adds to what the registry gave.
TEST(RegistryMirror, AGlobalAnnouncedAgainStartsAfresh) {
  Globals globals;
  Dict first{{PW_KEY_NODE_NAME, "old"}, {PW_KEY_MEDIA_CLASS, "Stream/Output/Audio"}};
  pwb::addGlobal(globals, 40, PW_TYPE_INTERFACE_Node, first.get());
  Dict info{{PW_KEY_APP_NAME, "player"}};
  pwb::noteInfo(globals[40], info.get(), PW_NODE_STATE_RUNNING);
  // Neither properties nor a state: this must leave the running state and both names as they were.
  pwb::noteInfo(globals[40], nullptr, std::nullopt);
  EXPECT_EQ(globals[40].state, PW_NODE_STATE_RUNNING);
  EXPECT_TRUE(pwb::is(globals[40].prop(PW_KEY_NODE_NAME), "old"));
  EXPECT_TRUE(pwb::is(globals[40].prop(PW_KEY_APP_NAME), "player"));
  const Format stereo(48000, {SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR});
  // Gives the node a rate and channels, so that finding them unset after the second announcement
  // proves they were dropped.
  pwb::noteFormat(globals[40], stereo.pod);

  // The byte 0xff never occurs in valid UTF-8. The property must still be there afterwards, but
  // with a value other than the raw byte.
  Dict second{{PW_KEY_NODE_NAME, "new"}, {"bad.utf8", "\xff"}};
  const Global& again = pwb::addGlobal(globals, 40, PW_TYPE_INTERFACE_Client, second.get());
  EXPECT_EQ(&again, &globals[40]);
  EXPECT_EQ(again.type, PW_TYPE_INTERFACE_Client);
  EXPECT_TRUE(pwb::is(again.prop(PW_KEY_NODE_NAME), "new"));
  EXPECT_EQ(again.prop(PW_KEY_APP_NAME), nullptr);
  EXPECT_EQ(again.state, std::nullopt);
  EXPECT_EQ(again.formatRate, std::nullopt);
  EXPECT_EQ(again.formatChannels, std::nullopt);
  // Stops the test here if the property is missing, as the next line dereferences it.
  ASSERT_NE(again.prop("bad.utf8"), nullptr);
  EXPECT_NE(*again.prop("bad.utf8"), "\xff");
}

TEST(RegistryMirror, MetadataValues) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    // The whole map is compared, so a case also fails if a key it didn't name is changed or lost.
    pwb::Props after;
  };
  const pwb::Props before = {{"default.audio.sink", "a"}, {"clock.rate", "48000"}};
  const std::vector<Case> cases = {
      {"set", "default.audio.sink", "b", {{"default.audio.sink", "b"}, {"clock.rate", "48000"}}},
      {"added", "clock.force-rate", "0",
       {{"default.audio.sink", "a"}, {"clock.rate", "48000"}, {"clock.force-rate", "0"}}},
      {"taken away", "default.audio.sink", nullptr, {{"clock.rate", "48000"}}},
      {"all cleared", nullptr, nullptr, {}},
  };
  for (const Case& c : cases) {
    pwb::Props values = before;
    // A null value removes just the key given, and a null key clears the map. The string "0" is a
    // value like others and is stored.
    pwb::noteMetadata(values, c.key, c.value);
    EXPECT_EQ(values, c.after) << c.name;
  }
}

}  // namespace
