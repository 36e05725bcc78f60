// SPDX-License-Identifier: MIT
// What the host sees of the tool besides its samples and report lines, with a
// real PipeWire server: standard error carries only the tool's own lines
// whatever the library's log variables say, closed standard descriptors are
// never taken by the library's own, and a stop signal is never lost.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pipewire/harness.h"

namespace {

using test::now;

class HostStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::HeadlessServer& server = test::sharedServer();
    ASSERT_TRUE(server.running()) << server.error();
    env_ = server.environment();
  }

  // env_ with more variables.
  std::vector<std::string> with(const std::vector<std::string>& extra) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::vector<std::string> env_;
};

// Sends sig, then reads standard error to its end: what the child wrote
// there from now on.
std::string stopAndReadErrors(test::Child& child, int sig) {
  kill(child.pid, sig);
  std::string rest = test::readAll(child.err, 5);
  return rest;
}

TEST_F(HostStreamsTest, LibraryLogsNeverReachStandardError) {
  const std::vector<std::vector<std::string>> settings = {
      {"PIPEWIRE_DEBUG=5"},
      {"PIPEWIRE_DEBUG=*:5", "PIPEWIRE_LOG=/dev/stderr", "PIPEWIRE_LOG_SYSTEMD=false",
       "PIPEWIRE_LOG_LINE=true", "PIPEWIRE_LOG_COLOR=true", "SPA_DEBUG=5"},
  };
  for (const auto& extra : settings) {
    SCOPED_TRACE(extra[0] + (extra.size() > 1 ? " and more" : ""));
    test::Child tool =
        test::spawnCommand({VEPAUDIO_PATH, "tap", "0"}, with(extra), test::Input::Pipe);
    EXPECT_EQ(test::readLine(tool.err, 10), "ready 48000 Hz\n");
    const size_t samples = 48000 * 4 * 3 / 10;  // 0.3 s, time for the library to say something
    EXPECT_EQ(test::readExactly(tool.out, samples, 10).size(), samples) << "samples stopped";
    EXPECT_EQ(stopAndReadErrors(tool, SIGTERM), "");
    EXPECT_EQ(test::describe(test::stopChild(tool, 0)), "exited 0");

    test::Child report = test::spawnCommand({VEPAUDIO_PATH, "micusers"}, with(extra));
    EXPECT_EQ(test::readLine(report.out, 10), "[]\n");
    EXPECT_EQ(stopAndReadErrors(report, SIGTERM), "");
    test::stopChild(report, 0);
  }
}

std::string target(pid_t pid, int fd) {
  char path[64], link[PATH_MAX];
  snprintf(path, sizeof path, "/proc/%d/fd/%d", int(pid), fd);
  ssize_t n = readlink(path, link, sizeof link - 1);
  return n < 0 ? "closed" : std::string(link, size_t(n));
}

// True once pid holds a socket: it has reached the server.
bool connected(pid_t pid) {
  for (int fd = 3; fd < 64; ++fd)
    if (target(pid, fd).rfind("socket:", 0) == 0) return true;
  return false;
}

// What pid has written through write() and the like, in bytes and calls
// (/proc/PID/io), its writes to /dev/null included.
struct Written {
  uint64_t bytes = 0, calls = 0;
};

Written written(pid_t pid) {
  Written w;
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    uint64_t value = 0;
    io >> value;
    if (key == "wchar:") w.bytes = value;
    if (key == "syscw:") w.calls = value;
  }
  return w;
}

// Each mode started with standard descriptors closed: they are /dev/null
// once the library has opened its own, so samples and lines go nowhere
// instead of into a socket of the library's, and the tool runs on.
TEST_F(HostStreamsTest, ClosedStandardDescriptorsStayOffTheLibrary) {
  // Samples are many bytes; a report line is one write of its own among
  // the library's few small ones.
  const std::function<bool(pid_t)> wroteSamples = [](pid_t pid) {
    return written(pid).bytes >= 48000 * 4 * 3 / 10;
  };
  const std::function<bool(pid_t)> wroteALine = [last = Written{}](pid_t pid) mutable {
    Written current = written(pid);
    bool line = current.calls == last.calls + 1 && current.bytes == last.bytes + 3;  // "[]\n"
    last = current;
    return line;
  };
  struct Case {
    const char* redirections;
    const char* mode;
    std::vector<int> closed;
    const char* what;  // that it wrote to its standard output, now /dev/null
    std::function<bool(pid_t)> wrote;
    const char* stopped;
  };
  const Case cases[] = {
      {">&- 2>&-", "tap 0", {1, 2}, "0.3 s of samples", wroteSamples, "exited 0"},
      {"<&- >&- 2>&-", "micusers", {0, 1, 2}, "a report line", wroteALine, "killed by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.redirections);
    test::ScopedChild tool(
        {"sh", "-c", std::string("exec \"$0\" ") + c.mode + " " + c.redirections, VEPAUDIO_PATH},
        env_, test::Input::Pipe);
    pid_t pid = tool->pid;
    ASSERT_TRUE(test::eventually("the tool to reach the server", 5, [&] { return connected(pid); }));
    ASSERT_TRUE(test::eventually(std::string("the tool to write ") + c.what, 10,
                                 [&] { return c.wrote(pid); }, 0.01));
    for (int fd : c.closed) EXPECT_EQ(target(tool->pid, fd), "/dev/null") << "descriptor " << fd;
    EXPECT_EQ(test::describe(tool.stop()), c.stopped);
  }
}

// SIGTERM or SIGINT sent at every moment of the start-up, in steps of half a
// millisecond up to past the ready line, also to a tool that inherited SIGINT
// as ignored (from the moment it takes SIGINT back): each run ends, by the
// signal's default action while setting up or with status 0 once the capture
// handles it; none runs on.
TEST_F(HostStreamsTest, StopSignalsAreNeverLost) {
  struct Way {
    const char* name;
    int signal;
    bool inheritIgnored;
  };
  const Way ways[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGINT, inherited as ignored", SIGINT, true},
  };
  const std::vector<std::string> argv = {VEPAUDIO_PATH, "tap", "0"};
  // The start-up's length on this machine now.
  double started = now();
  {
    test::ScopedChild tool(argv, env_, test::Input::Pipe);
    ASSERT_EQ(test::readLine(tool->err, 10), "ready 48000 Hz\n");
  }
  double setUp = now() - started;

  int killed = 0, exited = 0;
  int step = 0;
  for (double delay = 0; delay < 1.5 * setUp; delay += 0.0005, ++step) {
    const Way& way = ways[step % 3];
    // An ignored disposition survives exec; this process ignores the signal
    // only while it starts the child.
    struct sigaction ignore = {}, kept = {};
    ignore.sa_handler = SIG_IGN;
    if (way.inheritIgnored) sigaction(way.signal, &ignore, &kept);
    test::Child tool = test::spawnCommand(argv, env_, test::Input::Pipe);
    if (way.inheritIgnored) sigaction(way.signal, &kept, nullptr);
    ASSERT_GT(tool.pid, 0);
    // Until the tool's own code takes the signal back, the kernel drops it:
    // no program can help that. The sweep starts from there.
    if (way.inheritIgnored) {
      ASSERT_TRUE(test::waitUntilNotIgnored(tool.pid, way.signal)) << way.name;
    }
    usleep(useconds_t(delay * 1e6));
    kill(tool.pid, way.signal);
    bool overran = false;
    std::string ended = test::describe(test::waitFor(tool.pid, 3, &overran));
    tool.pid = -1;
    if (ended == "exited 0")
      exited++;
    else if (ended == "killed by signal " + std::to_string(way.signal))
      killed++;
    else
      ADD_FAILURE() << way.name << " after " << delay * 1000 << " ms: "
                    << (overran ? "still running 3 s later" : ended) << "; standard error: \""
                    << test::readAll(tool.err, 1) << "\"";
    test::stopChild(tool);
  }
  // The sweep reached both sides of the moment the capture takes over.
  EXPECT_GT(killed, 0);
  EXPECT_GT(exited, 0);
}

}  // namespace
