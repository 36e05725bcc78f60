// SPDX-License-Identifier: MIT
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/run_tool.h"

namespace {

using Arguments = std::vector<std::string>;

// The command must match exactly, so case, spaces and a trailing newline count. The message says
// vepaudio whatever name the program was started under.
TEST(Usage, AnythingButTapOrMicusersFailsWithTheUsageLine) {
  const std::vector<Arguments> cases = {
      {"vepaudio"},
      {"vepaudio", ""},
      {"vepaudio", "TAP", "12"},
      {"vepaudio", "Tap"},
      {"vepaudio", "tap "},
      {"vepaudio", " tap"},
      {"vepaudio", "ta"},
      {"vepaudio", "MICUSERS"},
      {"vepaudio", "micusers\n"},
      {"vepaudio", "micuser"},
      {"vepaudio", "help", "tap"},
      {"other-name", "--help"},
  };
  for (const Arguments& arguments : cases) {
    test::Child child = test::spawn([&] { test::runTool(arguments); });
    std::string out = test::readAll(child.out);
    std::string err = test::readAll(child.err);
    int status = test::waitFor(child.pid);
    std::string shown = arguments.size() > 1 ? "\"" + arguments[1] + "\"" : "(no command)";
    EXPECT_EQ(err, "vepaudio: usage: vepaudio tap PID | vepaudio micusers\n") << shown;
    EXPECT_EQ(out, "") << shown;
    EXPECT_EQ(test::describe(status), "exited 1") << shown;
    test::closeFd(child.in);
    test::closeFd(child.out);
    test::closeFd(child.err);
  }
}

TEST(Usage, AGoneReaderOfStandardErrorStillGetsStatus1) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  test::Child child = test::spawn([&] {
    // The child's own copy of the writing end would keep its read below from ever seeing the end.
    close(ready[1]);
    char c;
    // Wait until the parent has closed the reading end of standard error.
    while (read(ready[0], &c, 1) < 0) {
    }
    test::runTool({"vepaudio", "nope"});
  });
  close(ready[0]);
  test::closeFd(child.err);
  // This is the go-ahead: read returns 0 and the loop, which repeats only on errors, ends.
  close(ready[1]);
  EXPECT_EQ(test::describe(test::waitFor(child.pid)), "exited 1");
  test::closeFd(child.in);
  test::closeFd(child.out);
}

}  // namespace
