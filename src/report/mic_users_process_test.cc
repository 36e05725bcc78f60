// SPDX-License-Identifier: MIT
// Report mode as a whole process. The tool runs under a parent of its own so
// that the test can take that parent away; the test process becomes a child
// subreaper and so inherits the orphaned tool and can wait for it.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "support/child_process.h"
#include "support/run_tool.h"

namespace {

using Arguments = std::vector<std::string>;

constexpr char kLine[] = R"([{"pid":4242,"bundle":"com.example.recorder"}])"
                         "\n";

// The tool, started by a parent of its own that waits until release().
struct Orphanable {
  pid_t parent = -1;
  pid_t tool = -1;
  int out = -1;      // the tool's standard output
  int err = -1;      // the tool's standard error
  int release = -1;  // closing it ends the parent
};

Orphanable start(const Arguments& arguments) {
  int out[2], err[2], release[2], report[2];
  if (pipe(out) || pipe(err) || pipe(release) || pipe(report)) abort();
  // Whatever stdio holds would otherwise be written again by the children.
  std::fflush(nullptr);
  pid_t parent = fork();
  if (parent < 0) abort();
  if (parent == 0) {
    pid_t tool = fork();
    if (tool < 0) _exit(126);
    if (tool == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      for (int fd : {out[0], out[1], err[0], err[1], release[0], release[1], report[0], report[1]})
        close(fd);
      test::runTool(arguments);
    }
    for (int fd : {out[0], out[1], err[0], err[1], release[1], report[0]}) close(fd);
    ssize_t ignored = write(report[1], &tool, sizeof tool);
    (void)ignored;
    char c;
    while (read(release[0], &c, 1) != 0) {
    }
    _exit(0);
  }
  for (int fd : {out[1], err[1], release[0], report[1]}) close(fd);
  Orphanable started;
  started.parent = parent;
  started.out = out[0];
  started.err = err[0];
  started.release = release[1];
  if (read(report[0], &started.tool, sizeof started.tool) != sizeof started.tool) abort();
  close(report[0]);
  return started;
}

// Ends the tool's parent and reaps it; the tool is ours from then on.
void orphan(Orphanable& child) {
  test::closeFd(child.release);
  EXPECT_EQ(test::describe(test::waitFor(child.parent)), "exited 0");
}

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' &&
         text[close + 2] != 'X';
}

class MicUsersProcessTest : public ::testing::TestWithParam<Arguments> {
 protected:
  void SetUp() override {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Inherited by the forked tool; the test process itself starts no thread.
    sim::reset();
    sim::setProcesses({{10, 4242, "com.example.recorder", 1}, {11, 77, "com.example.idle", 0}});
  }
  void TearDown() override {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    sim::reset();
  }
};

// At most one line follows the parent's exit: a poll that has begun still
// writes, and the parent is tested after the pause.
TEST_P(MicUsersProcessTest, ReportsUntilItsParentExitsThenExits0) {
  Orphanable child = start(GetParam());
  EXPECT_EQ(test::readLine(child.out), kLine);

  orphan(child);
  // The tool's end closes the pipe; the bound only keeps a hang from
  // stalling the run (one pause is 2 seconds).
  std::string after = test::readAll(child.out, 10);
  EXPECT_LE(std::count(after.begin(), after.end(), '\n'), 1) << after;
  EXPECT_TRUE(after.empty() || after == kLine) << after;
  EXPECT_EQ(test::describe(test::waitFor(child.tool, 10)), "exited 0");
  EXPECT_EQ(test::readAll(child.err, 1), "");
  test::closeFd(child.out);
  test::closeFd(child.err);
}

INSTANTIATE_TEST_SUITE_P(Commands, MicUsersProcessTest,
                         ::testing::Values(Arguments{"vepaudio", "micusers"},
                                           Arguments{"vepaudio", "micusers", "12", "--extra"}));

TEST_F(MicUsersProcessTest, AReaderThatGoesAwayDoesNotEndTheReport) {
  Orphanable child = start({"vepaudio", "micusers"});
  EXPECT_EQ(test::readLine(child.out), kLine);
  test::closeFd(child.out);

  // Two more polls write into the closed pipe.
  usleep(4500 * 1000);
  EXPECT_TRUE(alive(child.tool));

  orphan(child);
  EXPECT_EQ(test::describe(test::waitFor(child.tool, 10)), "exited 0");
  EXPECT_EQ(test::readAll(child.err, 1), "");
  test::closeFd(child.err);
}

}  // namespace
