// SPDX-License-Identifier: MIT
#include "platform/pipewire/channels.h"

#include <algorithm>

namespace pwb {
namespace {

enum Side : unsigned { kLeft = 1, kRight = 2, kBoth = kLeft | kRight };

// Positions we have no input of go to the side they belong to: left ones to
// front left, right ones to front right, and anything else (mono, a centre of
// some kind, an auxiliary channel, none at all) to both, so that nothing
// played is lost.
unsigned sideOf(const std::string* channel) {
  static constexpr const char* kLeftChannels[] = {"FL",  "SL",   "RL",  "FLC", "RLC", "FLW", "FLH",
                                                  "TFL", "TFLC", "TSL", "TRL", "BLC", "LLFE"};
  static constexpr const char* kRightChannels[] = {"FR",  "SR",   "RR",  "FRC", "RRC", "FRW", "FRH",
                                                   "TFR", "TFRC", "TSR", "TRR", "BRC", "RLFE"};
  if (channel == nullptr) return kBoth;
  for (const char* name : kLeftChannels)
    if (*channel == name) return kLeft;
  for (const char* name : kRightChannels)
    if (*channel == name) return kRight;
  return kBoth;
}

constexpr uint32_t indexOf(spa_audio_channel channel) {
  for (uint32_t i = 0; i < kInputCount; ++i)
    if (kInputs[i].channel == channel) return i;
  return kInputCount;
}
static_assert(indexOf(SPA_AUDIO_CHANNEL_FL) < kInputCount &&
              indexOf(SPA_AUDIO_CHANNEL_FR) < kInputCount && kInputCount <= 32);

bool among(const std::vector<std::string>& positions, const std::string& channel) {
  return std::find(positions.begin(), positions.end(), channel) != positions.end();
}

}  // namespace

std::optional<uint32_t> inputAt(const std::string* position) {
  if (position == nullptr) return std::nullopt;
  for (uint32_t i = 0; i < kInputCount; ++i)
    if (*position == kInputs[i].position) return i;
  return std::nullopt;
}

PortInputs::PortInputs(const Global& player, const std::vector<const Global*>& ports) {
  if (!player.formatChannels) return;
  const std::vector<std::string>& own = *player.formatChannels;
  // The positions the player has ports of.
  std::vector<std::string> channels;
  for (const Global* port : ports) {
    const std::string* channel = port->prop(PW_KEY_AUDIO_CHANNEL);
    if (channel && !is(port->prop(PW_KEY_PORT_MONITOR), "true")) channels.push_back(*channel);
  }
  if (own.empty() || own.size() >= channels.size()) return;
  if (std::all_of(own.begin(), own.end(),
                  [&](const std::string& position) { return among(channels, position); })) {
    ownOnly_ = &own;
  } else if (static const std::vector<std::string> kFront = {"FL", "FR"};
             own.size() == 1 && channels.size() > 2 && among(channels, "FL") &&
             among(channels, "FR")) {
    ownOnly_ = &kFront;  // one channel, spread over more than the front pair
  }
}

uint32_t PortInputs::inputsOf(const Global& port) const {
  const std::string* channel = port.prop(PW_KEY_AUDIO_CHANNEL);
  if (ownOnly_ && (channel == nullptr || !among(*ownOnly_, *channel))) return 0;
  if (std::optional<uint32_t> input = inputAt(channel)) return 1u << *input;
  unsigned side = sideOf(channel);
  return (side & kLeft ? 1u << indexOf(SPA_AUDIO_CHANNEL_FL) : 0) |
         (side & kRight ? 1u << indexOf(SPA_AUDIO_CHANNEL_FR) : 0);
}

}  // namespace pwb
