// SPDX-License-Identifier: MIT
// The log that libpipewire and its plugins write to: one that drops every
// message, so that standard error carries only the tool's own lines.
#pragma once

namespace pwb {

// Call once, before pw_init(): pw_init() keeps a log that is already in
// place and then reads none of the PIPEWIRE_LOG* variables, and the plugins
// it and every context load get the same log. Call once pw_init() has
// returned as well: PIPEWIRE_DEBUG still sets the level, and a level of
// none keeps the library from formatting messages that are dropped anyway.
void installQuietLog();
void quietLogLevel();

}  // namespace pwb
