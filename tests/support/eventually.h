// SPDX-License-Identifier: MIT
// Waiting for what the system under test reaches in its own time: a link
// made, a process gone, a rate reached. Never a fixed sleep, never without a
// limit.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace test {

// Seconds on the monotonic clock.
double now();

// Checks condition every pauseSeconds until it holds or seconds pass. The
// failure says what was waited for and how long, so that
// ASSERT_TRUE(eventually("tone-1000 to be linked", 10, ...)) explains itself.
::testing::AssertionResult eventually(const std::string& what, double seconds,
                                      const std::function<bool()>& condition,
                                      double pauseSeconds = 0.05);

}  // namespace test
