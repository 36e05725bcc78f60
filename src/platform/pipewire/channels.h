// SPDX-License-Identifier: MIT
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

constexpr float kMinus3dB = 0.70710678f;

// The usual downmix to stereo: front left and right at 1 on their side; the
// centre on both sides and each surround (rear and side) on its own side at
// -3 dB (0.7071); LFE left out; mono at 1 on both sides (a mono port feeds
// both front inputs).
//
// Each input is a port of the capture's node, found by its position (its
// audio.channel). The positions are distinct speakers (no MONO: a mono port
// feeds both front inputs), the clock's is BC, and they are listed in the
// order of the positions' values, PipeWire's own, which is the order of
// the planes the data thread folds.
constexpr Input kInputs[] = {
    {"FL", SPA_AUDIO_CHANNEL_FL, 1, 0},
    {"FR", SPA_AUDIO_CHANNEL_FR, 0, 1},
    {"FC", SPA_AUDIO_CHANNEL_FC, kMinus3dB, kMinus3dB},
    {"LFE", SPA_AUDIO_CHANNEL_LFE, 0, 0},
    {"SL", SPA_AUDIO_CHANNEL_SL, kMinus3dB, 0},
    {"SR", SPA_AUDIO_CHANNEL_SR, 0, kMinus3dB},
    {"RL", SPA_AUDIO_CHANNEL_RL, kMinus3dB, 0},
    {"RR", SPA_AUDIO_CHANNEL_RR, 0, kMinus3dB},
};
constexpr uint32_t kInputCount = uint32_t(std::size(kInputs));
// The input that puts a capture on the main device's clock; its samples are
// never read.
constexpr Input kClockInput = {"BC", SPA_AUDIO_CHANNEL_BC, 0, 0};

// PipeWire 0.3.65 mixes at most 128 links into one port (1.4 512). A front
// input that has 128 takes further players' ports at spare inputs of its
// side, positions no player's port is linked to by its own (inputAt knows
// them not): up to 384 players a side.
constexpr uint32_t kLinksPerInput = 128;
constexpr Input kSpareInputs[] = {
    {"TFL", SPA_AUDIO_CHANNEL_TFL, 1, 0},
    {"TFR", SPA_AUDIO_CHANNEL_TFR, 0, 1},
    {"TRL", SPA_AUDIO_CHANNEL_TRL, 1, 0},
    {"TRR", SPA_AUDIO_CHANNEL_TRR, 0, 1},
};
constexpr uint32_t kSpareCount = uint32_t(std::size(kSpareInputs));

// The inputs of the whole mix: a stereo sink's monitor, taken in place of
// the players in it while no process we leave out has a client (links.cc).
// No player's port feeds them.
constexpr Input kMixInputs[] = {
    {"BLC", SPA_AUDIO_CHANNEL_BLC, 1, 0},
    {"BRC", SPA_AUDIO_CHANNEL_BRC, 0, 1},
};
constexpr uint32_t kMixCount = uint32_t(std::size(kMixInputs));

// The inputs the data thread may fold, a bit each: kInputs' by their index,
// then kSpareInputs', then kMixInputs'. Their planes come in this order too,
// the clock's between the spares' and the whole mix's.
constexpr uint32_t kMixFirst = kInputCount + kSpareCount;
constexpr uint32_t kFoldedCount = kMixFirst + kMixCount;
constexpr uint32_t kPlayerBits = (1u << kMixFirst) - 1;
constexpr uint32_t kMixBits = ((1u << kMixCount) - 1) << kMixFirst;

// The weights of folded input k.
constexpr const Input& foldedInput(uint32_t k) {
  return k < kInputCount ? kInputs[k]
         : k < kMixFirst ? kSpareInputs[k - kInputCount]
                         : kMixInputs[k - kMixFirst];
}

// The folded inputs that a port which feeds input k may be linked to: k,
// and for a front input the spares of its side.
constexpr uint32_t sideOfInput(uint32_t k) {
  uint32_t bits = 1u << k;
  for (uint32_t j = 0; j < kSpareCount; ++j)
    if (kSpareInputs[j].left == kInputs[k].left && kSpareInputs[j].right == kInputs[k].right)
      bits |= 1u << (kInputCount + j);
  return bits;
}

constexpr bool inPipeWiresOrder() {
  for (uint32_t i = 1; i < kInputCount; ++i)
    if (kInputs[i - 1].channel >= kInputs[i].channel) return false;
  if (kInputs[kInputCount - 1].channel >= kSpareInputs[0].channel) return false;
  for (uint32_t j = 1; j < kSpareCount; ++j)
    if (kSpareInputs[j - 1].channel >= kSpareInputs[j].channel) return false;
  return kSpareInputs[kSpareCount - 1].channel < kClockInput.channel &&
         kClockInput.channel < kMixInputs[0].channel &&
         kMixInputs[0].channel < kMixInputs[1].channel && kMixInputs[1].channel < 64;
}
static_assert(inPipeWiresOrder());

// The index in kInputs of our input at position (an audio.channel).
std::optional<uint32_t> inputAt(const std::string* position);

// Which of our inputs each output port of a player we take feeds: the fold
// rule. A player is heard at the level it has on stereo speakers, so the
// ports PipeWire made up for the sink (its upmix, whose level and colour
// differ between versions) are left out, by what the graph states: the
// positions of the player's own format (its node's negotiated Format) against
// those of the ports PipeWire gave it.
// - Its own positions all among more ports (a stereo player on a 5.1 sink, a
//   front-centre mono one on a sink with a centre): the ports of its own
//   positions alone, each folded by kInputs' weights.
// - One channel of a position the ports lack, spread over more ports than
//   the front pair (a mono player on a 4.0, 5.1 or 7.1 sink): FL and FR
//   alone, each on its side at 1, as on stereo speakers.
// - Otherwise (ports as many as its channels, or a layout the sink lacks: a
//   5.1 player on a stereo or mono sink), or while its format is not known:
//   every port, PipeWire's downmix as the speaker plays it.
class PortInputs {
 public:
  // player: a node we take; ports: its output ports.
  PortInputs(const Global& player, const std::vector<const Global*>& ports);

  // The inputs that port feeds, a bit for each index in kInputs; none when
  // the port is left out.
  uint32_t inputsOf(const Global& port) const;

  // Does each of the player's ports feed the input of its own position, as
  // the ports of a sink's monitor do?
  bool takesEveryPort() const { return ownOnly_ == nullptr; }

 private:
  // The player's own positions when it is taken by their ports alone.
  const std::vector<std::string>* ownOnly_ = nullptr;
};

}  // namespace pwb
