// SPDX-License-Identifier: MIT
#include "cli/run.h"

// The version the tool was built as, for `strings` and crash reports: the
// command line has no option that prints it.
[[gnu::used]] static constexpr char kVersion[] = "vepaudio " VEPAUDIO_VERSION;

int main(int argc, char** argv) { vep::run(argc, argv); }
