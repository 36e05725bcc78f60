// The inputs of a capture, one for each channel position a player brings,
// how they fold to stereo, and which of them a player's output port feeds.
#pragma once

#include <spa/param/audio/raw.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/pipewire/registry.h"

namespace pwb {

struct Input {
  const char* position;  // the audio.channel of our port
  spa_audio_channel channel;
  float left, right;  // its weight on each side of the stereo mix
};

// The usual downmix to stereo: front left and right at 1 on their side; the
// centre on both sides and each surround (rear and side) on its own side at
// -3 dB (0.7071); LFE left out; mono at 1 on both sides.
constexpr float kMinus3dB = 0.70710678f;
constexpr Input kInputs[] = {
    {"FL", SPA_AUDIO_CHANNEL_FL, 1, 0},
    {"FR", SPA_AUDIO_CHANNEL_FR, 0, 1},
    {"FC", SPA_AUDIO_CHANNEL_FC, kMinus3dB, kMinus3dB},
    {"LFE", SPA_AUDIO_CHANNEL_LFE, 0, 0},
    {"RL", SPA_AUDIO_CHANNEL_RL, kMinus3dB, 0},
    {"RR", SPA_AUDIO_CHANNEL_RR, 0, kMinus3dB},
    {"SL", SPA_AUDIO_CHANNEL_SL, kMinus3dB, 0},
    {"SR", SPA_AUDIO_CHANNEL_SR, 0, kMinus3dB},
    {"MONO", SPA_AUDIO_CHANNEL_MONO, 1, 1},
};
constexpr uint32_t kInputCount = uint32_t(std::size(kInputs));

// The index in kInputs of our input at position (an audio.channel).
std::optional<uint32_t> inputAt(const std::string* position);

// Which of our inputs each output port of the players we take feeds. A
// player whose own format (its node's negotiated Format) has all its
// positions among its ports, while PipeWire made more for the sink (a stereo
// player on a 5.1 sink), is taken by the ports of its own positions alone,
// at its own level; one whose layout and ports do not meet (a mono player on
// a stereo sink, a stereo player on a mono one), or whose format is not known
// yet, by all its ports.
class PortInputs {
 public:
  // One pass over the output ports of the nodes in taken.
  PortInputs(const std::map<uint32_t, Global>& globals, const std::set<uint32_t>& taken);

  // The index in kInputs of the input that port feeds; nothing when the
  // port is left out.
  std::optional<uint32_t> inputOf(const Global& port) const;

 private:
  // Nodes taken by the ports of their own positions alone.
  std::map<uint32_t, const std::vector<std::string>*> ownOnly_;
};

}  // namespace pwb
