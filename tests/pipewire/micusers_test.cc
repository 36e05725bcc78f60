// SPDX-License-Identifier: MIT
// `vepaudio micusers` against a real PipeWire server: who records from a
// microphone is listed, who plays or records a sink's monitor is not.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pipewire/harness.h"

namespace {

struct Entry {
  long pid = 0;
  std::string bundle;
};

// One report line; the members of an entry may come in either order. The
// entries are flat objects, so each one ends at the first closing brace; a
// bundle keeps its escapes as written.
std::vector<Entry> parseLine(const std::string& line) {
  std::vector<Entry> entries;
  for (size_t open = line.find('{'); open != std::string::npos; open = line.find('{', open + 1)) {
    const size_t close = line.find('}', open);
    if (close == std::string::npos) break;
    const std::string text = line.substr(open, close - open);
    Entry e;
    if (size_t at = text.find("\"pid\":"); at != std::string::npos)
      e.pid = std::strtol(text.c_str() + at + 6, nullptr, 10);
    if (size_t at = text.find("\"bundle\":\""); at != std::string::npos) {
      for (at += 10; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) e.bundle += text[at++];
        e.bundle += text[at];
      }
    }
    entries.push_back(e);
  }
  return entries;
}

bool lists(const std::vector<Entry>& entries, pid_t pid) {
  for (const Entry& e : entries)
    if (e.pid == pid) return true;
  return false;
}

bool running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

class MicUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = &test::sharedServer();
    ASSERT_TRUE(server_->running()) << server_->error();
    env_ = server_->environment();
  }

  test::Child startReport() { return test::spawnCommand({VEPAUDIO_PATH, "micusers"}, env_); }

  // Reads report lines until one satisfies done, for at most polls lines.
  // Every line must be well formed.
  std::vector<Entry> readUntil(test::Child& report, int polls,
                               const std::function<bool(const std::vector<Entry>&)>& done) {
    std::vector<Entry> entries;
    for (int i = 0; i < polls; ++i) {
      std::string line = test::readLine(report.out, 10);
      EXPECT_EQ(line.empty() ? ' ' : line.back(), '\n') << "no whole line: '" << line << "'";
      EXPECT_TRUE(line.size() >= 3 && line.front() == '[' && line[line.size() - 2] == ']') << line;
      if (line.empty()) break;
      entries = parseLine(line);
      if (done(entries)) return entries;
    }
    ADD_FAILURE() << "the report never got there within " << polls << " lines";
    return entries;
  }

  std::string tone() {
    std::string path = temp_.path() + "/tone.wav";
    test::Child sox = test::spawnCommand(
        {"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", path, "synth", "60", "sine", "440"},
        env_);
    int status = test::stopChild(sox, 0, 30);
    EXPECT_EQ(test::describe(status), "exited 0");
    return path;
  }

  test::HeadlessServer* server_ = nullptr;
  std::vector<std::string> env_;
  test::ScopedTempDir temp_;
};

TEST_F(MicUsersTest, ListsTheMicrophoneRecorderOnlyWhileItRecords) {
  test::ScopedChild report({VEPAUDIO_PATH, "micusers"}, env_);
  ASSERT_GT(report->pid, 0);
  test::ScopedChild player({"pw-play", "--target", "test-speaker", tone()}, env_);
  test::ScopedChild monitor({"pw-record", "--target", "test-speaker", "-P",
                             "{ stream.capture.sink=true }", temp_.path() + "/monitor.wav"},
                            env_);
  test::ScopedChild recorder({"pw-record", "--target", "test-mic", temp_.path() + "/mic.wav"},
                             env_);
  ASSERT_GT(player->pid, 0);
  ASSERT_GT(monitor->pid, 0);
  ASSERT_GT(recorder->pid, 0);

  std::vector<Entry> entries =
      readUntil(*report, 8, [&](const std::vector<Entry>& e) { return lists(e, recorder->pid); });
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].pid, recorder->pid);
  // pw-record is pw-cat under another name, and is told as it was started.
  EXPECT_EQ(entries[0].bundle, "pw-record");
  // The player and the monitor recorder ran all along without being listed.
  EXPECT_TRUE(running(player->pid));
  EXPECT_TRUE(running(monitor->pid));

  recorder.stop();
  entries = readUntil(*report, 4, [](const std::vector<Entry>& e) { return e.empty(); });
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(running(player->pid));
  EXPECT_TRUE(running(monitor->pid));
}

// A microphone user is listed whatever it claims to be: a native client by
// the PID the kernel gave the server, a PulseAudio client by its own word
// where that is a PID, else by the bridge that speaks for it.
TEST_F(MicUsersTest, ListsEveryRecorderWhateverItClaims) {
  server_ = &test::sharedServer(test::kDesktopServer);
  ASSERT_TRUE(server_->running()) << server_->error();
  env_ = server_->environment();
  pid_t bridge = 0;
  std::ifstream pids(server_->dir() + "/pw-headless.pids");
  for (std::string name; pids >> name >> bridge && name != "pipewire-pulse";) {
  }
  ASSERT_GT(bridge, 0);

  auto record = [&](const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
    return std::make_unique<test::ScopedChild>(argv, test::withVariables(env_, extra));
  };
  std::string mic = temp_.path() + "/mic.wav";
  auto claimsNegative = record({"pw-record", "--target", "test-mic", mic},
                               test::claimingPid(temp_.path(), "-5"));
  auto claimsTooLarge = record({"pw-record", "--target", "test-mic", mic},
                               test::claimingPid(temp_.path(), "99999999999"));
  auto pulse = record({"parecord", "--device=test-mic", temp_.path() + "/pulse.wav"}, {});
  auto pulseClaimsNegative =
      record({"parecord", "--device=test-mic", "--property=application.process.id=-5",
              temp_.path() + "/pulse-negative.wav"},
             {});
  test::ScopedChild report({VEPAUDIO_PATH, "micusers"}, env_);
  ASSERT_GT(report->pid, 0);

  const std::set<long> expected = {(**claimsNegative).pid, (**claimsTooLarge).pid,
                                   (**pulse).pid, bridge};
  std::set<long> listed;
  readUntil(*report, 8, [&](const std::vector<Entry>& entries) {
    listed.clear();
    for (const Entry& e : entries) listed.insert(e.pid);
    return listed == expected;
  });
  EXPECT_EQ(listed, expected);
}

// A recorder in a root of its own that holds a .flatpak-info, as Flatpak's
// sandboxes do: a tmpfs with the host's folders bound in, in a mount
// namespace that ends with it. $1 the root, $2 the output.
constexpr const char* kSandboxed = R"sh(set -e
mount -t tmpfs tmpfs "$1"
for d in usr etc proc dev tmp run sys; do mkdir -p "$1/$d"; mount --rbind "/$d" "$1/$d"; done
for l in bin sbin lib lib64; do if [ -L "/$l" ]; then ln -s "$(readlink "/$l")" "$1/$l"; fi; done
printf '[Application]\nname=org.example.Sandboxed\nruntime=org.example.Platform\n' >"$1/.flatpak-info"
exec chroot "$1" pw-record --target test-mic "$2")sh";

// The bundle: a sandbox's Flatpak app id, else the application.id a client
// states where it looks like one, else the program's name as started, not
// the binary its symlink leads to.
TEST_F(MicUsersTest, NamesEachRecorderByTheClosestThingToABundleId) {
  server_ = &test::sharedServer(test::kDesktopServer);
  ASSERT_TRUE(server_->running()) << server_->error();
  env_ = server_->environment();
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> extra;
    const char* bundle;
  };
  const std::string t = temp_.path() + "/";
  std::vector<Case> cases = {
      {"pw-record, a symlink to pw-cat", {"pw-record", "--target", "test-mic", t + "a.wav"}, {},
       "pw-record"},
      {"parecord, a symlink to pacat", {"parecord", "--device=test-mic", t + "b.wav"}, {},
       "parecord"},
      {"a stated application.id",
       {"parecord", "--device=test-mic", t + "c.wav"},
       {"PULSE_PROP=application.id=org.example.Recorder"},
       "org.example.Recorder"},
      {"a stated application.id that is none",
       {"parecord", "--device=test-mic", t + "d.wav"},
       {"PULSE_PROP=application.id=my recorder"},
       "parecord"},
  };
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mkdir((t + "sandbox").c_str(), 0755), 0);
    cases.push_back({"a Flatpak sandbox",
                     {"unshare", "--mount", "--propagation", "private", "sh", "-c", kSandboxed,
                      "sh", t + "sandbox", t + "e.wav"},
                     {},
                     "org.example.Sandboxed"});
  }
  std::vector<std::unique_ptr<test::ScopedChild>> recorders;
  for (const Case& c : cases)
    recorders.push_back(
        std::make_unique<test::ScopedChild>(c.argv, test::withVariables(env_, c.extra)));
  test::ScopedChild report({VEPAUDIO_PATH, "micusers"}, env_);
  ASSERT_GT(report->pid, 0);

  std::vector<Entry> entries = readUntil(*report, 8, [&](const std::vector<Entry>& e) {
    for (auto& r : recorders)
      if (!lists(e, (*r)->pid)) return false;
    return true;
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    std::string bundle = "(not listed)";
    for (const Entry& e : entries)
      if (e.pid == (*recorders[i])->pid) bundle = e.bundle;
    EXPECT_EQ(bundle, cases[i].bundle);
  }
  if (!root) GTEST_SKIP() << "the Flatpak-shaped case needs root to mount its root folder";
}

TEST_F(MicUsersTest, ReportsNobodyWhileOnlyPlayingAndMonitoring) {
  test::ScopedChild player({"pw-play", "--target", "test-speaker", tone()}, env_);
  test::ScopedChild monitor({"pw-record", "--target", "test-speaker", "-P",
                             "{ stream.capture.sink=true }", temp_.path() + "/monitor.wav"},
                            env_);
  test::ScopedChild report({VEPAUDIO_PATH, "micusers"}, env_);
  ASSERT_GT(report->pid, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(test::readLine(report->out, 10), "[]\n");
  EXPECT_TRUE(running(player->pid));
  EXPECT_TRUE(running(monitor->pid));
}

// Without a server the report goes on with empty lines and ends on SIGTERM
// like any other time.
TEST(MicUsersWithoutServer, WritesEmptyLines) {
  test::ScopedTempDir empty;
  test::ScopedChild report({VEPAUDIO_PATH, "micusers"},
                           test::environmentWithoutServer(empty.path()));
  ASSERT_GT(report->pid, 0);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(test::readLine(report->out, 10), "[]\n");
  EXPECT_EQ(test::readAll(report->err, 0.5), "");
  EXPECT_EQ(test::describe(report.stop()), "killed by signal 15");
}

// A server that goes away and comes back: empty lines meanwhile, then the
// report finds the new server by itself.
TEST(MicUsersServerRestart, ReportsAgainAfterTheServerComesBack) {
  test::HeadlessServer server;
  ASSERT_TRUE(server.start()) << server.error();
  std::vector<std::string> env = server.environment();
  test::ScopedTempDir temp;
  test::ScopedChild report({VEPAUDIO_PATH, "micusers"}, env);
  ASSERT_GT(report->pid, 0);
  EXPECT_EQ(test::readLine(report->out, 10), "[]\n");

  server.stop();
  EXPECT_EQ(test::readLine(report->out, 10), "[]\n");
  EXPECT_EQ(test::readLine(report->out, 10), "[]\n");

  ASSERT_TRUE(server.restart()) << server.error();
  test::ScopedChild recorder({"pw-record", "--target", "test-mic", temp.path() + "/mic.wav"}, env);
  bool listed = false;
  for (int i = 0; i < 8 && !listed; ++i) {
    std::string line = test::readLine(report->out, 10);
    ASSERT_FALSE(line.empty());
    listed = lists(parseLine(line), recorder->pid);
  }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(running(report->pid));
}

}  // namespace
