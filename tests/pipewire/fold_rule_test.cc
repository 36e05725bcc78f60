// SPDX-License-Identifier: MIT
// The fold rule on the shapes real graphs give a player: its own format's
// positions against the ports PipeWire made for the speaker, as a table. It
// needs no server: the players are registry globals made here.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/pipewire/channels.h"

namespace {

using pwb::Global;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The names of our inputs in bits, "FL+FR"; "-" for none.
std::string inputNames(uint32_t bits) {
  std::string names;
  for (uint32_t k = 0; k < pwb::kInputCount; ++k)
    if (bits >> k & 1) {
      if (!names.empty()) names += '+';
      names += pwb::kInputs[k].position;
    }
  return names.empty() ? "-" : names;
}

TEST(FoldRuleTest, EachPortFeedsTheInputsOfThePlayersOwnSound) {
  struct Case {
    const char* own;    // the player's format's positions; "?" while not known
    const char* ports;  // its output ports' positions
    const char* fed;    // what each port feeds, in order
  };
  const Case cases[] = {
      // As many ports as channels: every port, as the speaker plays it.
      {"FL FR", "FL FR", "FL FR"},
      {"MONO", "MONO", "FL+FR"},
      {"MONO", "FL FR", "FL FR"},
      {"FC", "FL FR", "FL FR"},
      {"AUX0 AUX1", "FL FR", "FL FR"},
      // More ports than channels, its own among them: its own alone.
      {"FL FR", "FL FR FC LFE RL RR", "FL FR - - - -"},
      {"FL FR", "FL FR RL RR", "FL FR - -"},
      {"FC", "FL FR FC LFE RL RR", "- - FC - - -"},
      {"FL FR FC LFE RL RR", "FL FR FC LFE RL RR SL SR", "FL FR FC LFE RL RR - -"},
      // One channel the ports lack, spread wider than the front pair: the
      // front pair alone.
      {"MONO", "FL FR FC LFE RL RR", "FL FR - - - -"},
      {"MONO", "FL FR RL RR", "FL FR - -"},
      {"MONO", "FL FR LFE", "FL FR -"},
      {"FC", "FL FR RL RR", "FL FR - -"},
      // A layout the speaker lacks: PipeWire's downmix, every port.
      {"FL FR FC LFE RL RR", "FL FR", "FL FR"},
      {"FL FR FC LFE RL RR", "MONO", "FL+FR"},
      {"FL FR FC LFE RL RR SL SR", "FL FR RL RR", "FL FR RL RR"},
      {"FL FR", "MONO", "FL+FR"},
      // Not known yet: every port.
      {"?", "FL FR FC LFE RL RR", "FL FR FC LFE RL RR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.own) + " on ports " + c.ports);
    Global player;
    if (std::string(c.own) != "?") player.formatChannels = words(c.own);
    std::vector<Global> ports;
    for (const std::string& position : words(c.ports)) {
      Global port;
      port.props[PW_KEY_AUDIO_CHANNEL] = position;
      ports.push_back(port);
    }
    std::vector<const Global*> outputs;
    for (const Global& port : ports) outputs.push_back(&port);
    pwb::PortInputs choice(player, outputs);
    std::string fed;
    for (const Global& port : ports) {
      if (!fed.empty()) fed += ' ';
      fed += inputNames(choice.inputsOf(port));
    }
    EXPECT_EQ(fed, c.fed);
  }
}

}  // namespace
