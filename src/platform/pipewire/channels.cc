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

PortInputs::PortInputs(const std::map<uint32_t, Global>& globals, const std::set<uint32_t>& taken) {
  // The positions each taken node has ports of.
  std::map<uint32_t, std::vector<std::string>> ports;
  for (const auto& [id, g] : globals) {
    if (g.type != PW_TYPE_INTERFACE_Port || !is(g.prop(PW_KEY_PORT_DIRECTION), "out") ||
        is(g.prop(PW_KEY_PORT_MONITOR), "true"))
      continue;
    std::optional<uint32_t> node = parseId(g.prop(PW_KEY_NODE_ID));
    const std::string* channel = g.prop(PW_KEY_AUDIO_CHANNEL);
    if (node && channel && taken.count(*node)) ports[*node].push_back(*channel);
  }
  for (const auto& [node, channels] : ports) {
    auto g = globals.find(node);
    if (g == globals.end() || !g->second.formatChannels) continue;
    const std::vector<std::string>& own = *g->second.formatChannels;
    if (own.empty() || own.size() >= channels.size()) continue;
    if (std::all_of(own.begin(), own.end(),
                    [&](const std::string& position) { return among(channels, position); }))
      ownOnly_[node] = &own;
  }
}

uint32_t PortInputs::inputsOf(const Global& port) const {
  const std::string* channel = port.prop(PW_KEY_AUDIO_CHANNEL);
  std::optional<uint32_t> node = parseId(port.prop(PW_KEY_NODE_ID));
  auto own = node ? ownOnly_.find(*node) : ownOnly_.end();
  if (own != ownOnly_.end() && (channel == nullptr || !among(*own->second, *channel))) return 0;
  if (std::optional<uint32_t> input = inputAt(channel)) return 1u << *input;
  unsigned side = sideOf(channel);
  return (side & kLeft ? 1u << indexOf(SPA_AUDIO_CHANNEL_FL) : 0) |
         (side & kRight ? 1u << indexOf(SPA_AUDIO_CHANNEL_FR) : 0);
}

}  // namespace pwb
