// SPDX-License-Identifier: MIT
// Runs the tool's entry with the given arguments (program name included) in
// the calling process. For forked children.
#pragma once

#include <string>
#include <vector>

#include "cli/run.h"

namespace test {

[[noreturn]] inline void runTool(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  vep::run(int(arguments.size()), argv.data());
}

}  // namespace test
