// SPDX-License-Identifier: MIT
// A capture and a report that outlive their audio server: pipewire and
// wireplumber killed with SIGKILL mid-run, as a crash would end them, and
// started again in the same directory.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "pipewire/harness.h"
#include "pipewire/listening.h"

namespace {

using test::loud;
using test::now;
using test::PcmRecorder;

// Each test has a server of its own, since it crashes it.
class OutageTest : public test::ListeningTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.error();
    env_ = server_.environment();
  }

  test::HeadlessServer server_;
};

// The server crashes 1 s into a capture and is back 2 s later: the stream
// goes on with silence meanwhile, so that its length keeps tracking time,
// and a player started on the new server is taken. A second capture ends on
// the end of its standard input during the outage, the first on SIGTERM
// after it; neither writes a second ready line.
TEST_F(OutageTest, CaptureOutlivesAServerCrash) {
  auto before = play("tone-1000", tone(1000));
  auto tool = capture(0);
  auto other = capture(0);
  ASSERT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");
  double ready = now();
  ASSERT_EQ(test::readLine((**other).err, 10), "ready 48000 Hz\n");
  PcmRecorder stream((**tool).out);
  PcmRecorder ignored((**other).out);
  ASSERT_TRUE(test::eventually("the player to be captured", 3,
                               [&] { return loud(stream.last(0.5), 1000); }));

  ASSERT_TRUE(server_.crash()) << server_.error();
  double down = stream.seconds();
  // The outage's own course: half a second in, the second capture's input
  // ends; the server is back 2 s in.
  usleep(500000);
  test::closeFd((**other).in);
  EXPECT_EQ(test::describe(test::waitFor((**other).pid, 5)), "exited 0");
  (**other).pid = -1;
  usleep(1500000);
  ASSERT_TRUE(server_.revive()) << server_.error();

  // The middle of the outage is silence, not the tone that played before.
  test::Stereo outage = stream.between(down + 0.5, down + 1.5);
  ASSERT_GT(outage.left.size(), 0u);
  EXPECT_LT(test::loudest(outage), 0.001);

  auto after = play("tone-1700", tone(1700));
  EXPECT_TRUE(test::eventually("the player on the new server to be captured", 5,
                               [&] { return loud(stream.last(0.5), 1700); }));
  double behind = (now() - ready) - stream.seconds();
  EXPECT_LT(std::fabs(behind), 0.5) << "the stream is " << behind << " s behind the clock";

  EXPECT_EQ(test::readAll((**tool).err, 0.3), "") << "a second ready line, or another message";
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// A session manager that crashes and comes back changes nothing the host
// sees: the stream keeps time and the player keeps being captured, first
// with the virtual devices left running, then with devices that end with the
// session manager, as a machine's own do; a player started after that is
// taken.
TEST_F(OutageTest, CaptureOutlivesASessionManagerCrash) {
  auto player = play("tone-1000", tone(1000));
  auto tool = capture(0);
  ASSERT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");
  double ready = now();
  PcmRecorder stream((**tool).out);
  ASSERT_TRUE(test::eventually("the player to be captured", 3,
                               [&] { return loud(stream.last(0.5), 1000); }));

  for (bool devices : {false, true}) {
    SCOPED_TRACE(devices ? "devices end with it" : "devices stay");
    ASSERT_TRUE(server_.crashSessionManager(devices)) << server_.error();
    // Back once the session manager has named the default sink again.
    ASSERT_TRUE(server_.revive()) << server_.error();
    const double revived = stream.seconds();
    ASSERT_TRUE(stream.reaches(revived + 0.5));
    double behind = (now() - ready) - stream.seconds();
    EXPECT_LT(std::fabs(behind), 0.5) << "the stream is " << behind << " s behind the clock";
    // A player whose sink ends with the session manager ends too. One whose
    // sink stays lost its links to it with the session manager, which does
    // not link it again: no sink plays it, and nobody left out has a client,
    // so the capture takes the sink's whole mix. Linked again by hand, it is
    // heard again.
    if (!devices) {
      for (const char* channel : {"FL", "FR"})
        run({"pw-link", std::string("tone-1000:output_") + channel,
             std::string("test-speaker:playback_") + channel});
      EXPECT_TRUE(test::eventually("the player to be heard again", 5,
                                   [&] { return loud(stream.last(0.5), 1000); }));
    }
  }
  player = play("tone-1700", tone(1700));
  EXPECT_TRUE(test::eventually("the player started after the crashes to be captured", 5,
                               [&] { return loud(stream.last(0.5), 1700); }));
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// Where libpipewire looks last for a server, /run/pipewire, is another
// server's, as a system-wide one would be there: the tool runs in a mount
// namespace of its own with that server's directory there. A tool started
// with no user's server takes the system-wide one, as libpipewire would; one
// started on the user's server stays with it while it is down, and hears
// nothing of the other meanwhile.
TEST_F(OutageTest, CaptureNeverMovesToASystemWideServer) {
  test::Child probe = test::spawnCommand({"unshare", "--mount", "true"}, env_);
  if (test::describe(test::stopChild(probe, 0)) != "exited 0")
    GTEST_SKIP() << "no mount namespace of our own here";
  test::HeadlessServer system;
  ASSERT_TRUE(system.start()) << system.error();
  auto besideSystem = [&](const std::vector<std::string>& env) {
    return std::make_unique<test::ScopedChild>(
        std::vector<std::string>{"unshare", "--mount", "sh", "-c",
                                 "mount -t tmpfs tmpfs /run && mkdir /run/pipewire &&"
                                 " mount --bind \"$0\" /run/pipewire && exec \"$@\"",
                                 system.dir(), VEPAUDIO_PATH, "tap", "0"},
        env, test::Input::Pipe);
  };
  const std::vector<std::string> userEnv = env_;
  env_ = system.environment();
  auto player = play("tone-1000", tone(1000));
  env_ = userEnv;

  {
    test::ScopedTempDir empty;
    auto found = besideSystem(test::environmentWithoutServer(empty.path()));
    ASSERT_EQ(test::readLine((**found).err, 10), "ready 48000 Hz\n");
    EXPECT_TRUE(listenFor(**found, [](const test::Stereo& s) { return loud(s, 1000); }))
        << "the system-wide server is not where the tool looks";
  }

  auto tool = besideSystem(env_);
  ASSERT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");
  PcmRecorder stream((**tool).out);
  ASSERT_TRUE(stream.reaches(0.5));
  ASSERT_TRUE(server_.crash()) << server_.error();
  const double down = stream.seconds();
  // Six tries at a fresh capture.
  ASSERT_TRUE(stream.reaches(down + 3.5));
  EXPECT_LT(test::loudest(stream.between(down + 0.5, down + 3.5)), 0.001);
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

size_t entries(const std::string& dir) {
  size_t count = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

// True once the server lists a client of process pid.
bool connected(pid_t pid, const std::string& dump) {
  std::string key = "\"application.process.id\": " + std::to_string(pid);
  for (size_t at = dump.find(key); at != std::string::npos; at = dump.find(key, at + 1)) {
    char next = dump[at + key.size()];
    if (next < '0' || next > '9') return true;
  }
  return false;
}

// The report drops a broken connection whole: its threads and descriptors
// are the same after every restart of the server as before the first.
TEST_F(OutageTest, ReportHoldsNothingOfOldConnections) {
  test::ScopedChild report({VEPAUDIO_PATH, "micusers"}, env_);
  ASSERT_GT(report->pid, 0);
  ASSERT_EQ(test::readLine(report->out, 10), "[]\n");
  std::string proc = "/proc/" + std::to_string(report->pid);
  size_t threads = entries(proc + "/task"), fds = entries(proc + "/fd");
  ASSERT_GT(threads, 0u);

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(server_.crash()) << server_.error();
    ASSERT_TRUE(server_.revive()) << server_.error();
    // Lines keep coming, and the next polls reach the new server.
    ASSERT_TRUE(test::eventually("the report to reach the new server", 10, [&] {
      return connected(report->pid, run({"pw-dump", "Client"}));
    })) << "round " << round;
    EXPECT_EQ(entries(proc + "/task"), threads) << "round " << round;
    EXPECT_EQ(entries(proc + "/fd"), fds) << "round " << round;
  }
  EXPECT_EQ(test::readAll(report->err, 0.2), "");
}

}  // namespace
