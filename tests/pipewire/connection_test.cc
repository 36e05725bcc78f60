// SPDX-License-Identifier: MIT
// The connection's life against a real server: one that breaks stays whole
// for as long as anyone still holds it (a property read on another thread,
// a capture), while the next caller gets a fresh one. The call runs in a
// forked child, which alone connects to the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipewire/harness.h"
#include "platform/pipewire/connection.h"

namespace {

TEST(PipeWireConnection, StaysWholeForItsHolderOnceBrokenAndReplaced) {
  const std::vector<test::CallCase> cases = {
      {"a holder's connection after another call replaced it",
       [] {
         auto held = pwb::connection();
         if (held == nullptr) return std::string("no connection");
         // Broken as the loop thread breaks it when the server goes or
         // reports a fatal error: with the loop locked.
         pw_thread_loop_lock(held->loop);
         pwb::markBroken(held.get());
         pw_thread_loop_unlock(held->loop);
         auto fresh = pwb::connection();
         std::string out = fresh == nullptr ? "none after" : "fresh after";
         pw_thread_loop_lock(held->loop);
         out += held->broken ? ", held one broken" : ", held one not broken";
         pw_thread_loop_unlock(held->loop);
         return out;
       },
       "fresh after, held one broken", ""},
  };
  test::expectCallCases(cases, true);
}

}  // namespace
