// SPDX-License-Identifier: MIT
// A graph recorded while a capture ran (tests/graphs/NAME.json: pw-dump's
// objects, the processes they name and how the capture was started) as a
// snapshot for the graph rules, with the links the capture had made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/pipewire/graph_snapshot.h"

namespace pwb {

struct RecordedLink {
  uint32_t outNode, outPort, inNode, inPort;
};

struct GraphFixture {
  std::string made;
  std::string pipewire;  // the server's version
  Globals globals;
  GraphIndex index;
  GraphSnapshot snapshot;   // points into globals and index
  std::vector<int32_t> tap;  // the PIDs given to the capture
  // The links into our node and the players' node, as the dump has them:
  // made by our client, and by another (pw-link, a patchbay).
  std::vector<RecordedLink> ours, foreign;
};

// Reads path; null, with why, when it is no fixture.
std::unique_ptr<GraphFixture> loadGraphFixture(const std::string& path, std::string* why);

// Parses a fixture's text (see loadGraphFixture).
std::unique_ptr<GraphFixture> parseGraphFixture(const std::string& text, std::string* why);

}  // namespace pwb
