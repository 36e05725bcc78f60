// SPDX-License-Identifier: MIT
// The node in the server that mixes the players a capture takes one by one:
// each player's ports are linked into its inputs, and only its monitors
// into the capture, so that a new player costs our client one link in the
// server rather than a port mix and buffers of its own (see players_node.cc).
#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pwb {

struct PlayersNode;

// Loop locked. Asks the server on core for a node named nodeName, of an
// input and a monitor port for each of positions, at rate. Should the server
// refuse it or remove it later, lost is called, loop locked. nullptr when no
// request could be made.
PlayersNode* makePlayersNode(pw_core* core, const std::string& nodeName,
                             const std::vector<spa_audio_channel>& positions, uint32_t rate,
                             std::function<void()> lost);

// Its id in the registry; SPA_ID_INVALID until the server has made it.
uint32_t playersNodeId(const PlayersNode* node);

// Loop locked. Has the server remove it; nullptr is none.
void dropPlayersNode(PlayersNode* node);

}  // namespace pwb
