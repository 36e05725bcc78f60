// SPDX-License-Identifier: MIT
// The tool's start-up against a real or a silent PipeWire: it ends with a
// set-up failure line and status 2 whenever the server does not answer or the
// system refuses the threads it needs, and never hangs or aborts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pipewire/harness.h"
#include "platform/pipewire/node_loop.h"

namespace {

// A socket where the server's would be that takes connections into its
// backlog and never reads a byte: a server that hangs.
class SilentServer {
 public:
  explicit SilentServer(const std::string& dir) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = dir + "/pipewire-0";
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    listening_ = fd_ >= 0 &&
                 bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 listen(fd_, 16) == 0;
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

TEST(StartUp, AServerThatNeverAnswersFailsTheSetUpAndLeavesTheReportEmpty) {
  test::ScopedTempDir dir;
  SilentServer server(dir.path());
  ASSERT_TRUE(server.listening());
  const std::vector<std::string> env = test::environmentWithoutServer(dir.path());

  test::ScopedChild tap({VEPAUDIO_PATH, "tap", "0"}, env, test::Input::Pipe);
  EXPECT_EQ(test::readAll(tap->err, 60), "vepaudio: couldn't create the process tap (1937010544)\n");
  EXPECT_EQ(test::describe(tap.stop(0)), "exited 2");

  test::ScopedChild report({VEPAUDIO_PATH, "micusers"}, env);
  EXPECT_EQ(test::readLine(report->out, 60), "[]\n");
}

// The server is looked for where libpipewire looks: PIPEWIRE_REMOTE (a path,
// or a name in the runtime directory), in the first of PIPEWIRE_RUNTIME_DIR
// and XDG_RUNTIME_DIR that is set.
TEST(StartUp, FindsTheServerWhereTheAudioLibraryLooks) {
  test::HeadlessServer& server = test::sharedServer();
  ASSERT_TRUE(server.running()) << server.error();
  if (access("/run/pipewire/pipewire-0", F_OK) == 0) GTEST_SKIP() << "a system-wide server runs";
  test::ScopedTempDir empty;
  const std::string found = "ready 48000 Hz\n";
  const std::string notFound = "vepaudio: couldn't create the process tap (1937010544)\n";
  struct Case {
    std::vector<std::string> variables;  // KEY=VALUE, or KEY alone to unset it
    const std::string& line;
  };
  const std::vector<Case> cases = {
      {{"PIPEWIRE_REMOTE=" + server.dir() + "/pipewire-0", "PIPEWIRE_RUNTIME_DIR=" + empty.path(),
        "XDG_RUNTIME_DIR=" + empty.path()},
       found},
      {{"PIPEWIRE_REMOTE=pipewire-0"}, found},
      {{"PIPEWIRE_REMOTE="}, found},
      {{"PIPEWIRE_RUNTIME_DIR"}, found},
      {{"PIPEWIRE_RUNTIME_DIR=" + empty.path()}, notFound},
      {{"PIPEWIRE_REMOTE=pipewire-1"}, notFound},
  };
  for (const Case& c : cases) {
    std::vector<std::string> env;
    for (const std::string& entry : server.environment()) {
      bool unset = false;
      for (const std::string& v : c.variables)
        unset = unset || entry.rfind(v.substr(0, v.find('=')) + "=", 0) == 0;
      if (!unset) env.push_back(entry);
    }
    for (const std::string& v : c.variables)
      if (v.find('=') != std::string::npos) env.push_back(v);
    test::ScopedChild tap({VEPAUDIO_PATH, "tap", "0"}, env, test::Input::Pipe);
    EXPECT_EQ(test::readLine(tap->err, 30), c.line) << c.variables[0];
  }
}

// The PipeWire modules mapped into process pid, by name.
std::set<std::string> modulesOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> modules;
  for (std::string line; std::getline(maps, line);) {
    size_t at = line.find("libpipewire-module-");
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + 19);
    modules.insert(name.substr(0, name.find(".so")));
  }
  return modules;
}

// The report never makes a capture node, so it never loads what one needs
// nor asks for real-time scheduling; a capture does, and no more. On
// PipeWire 1.x no thread of ours runs a node's cycles on a data thread, so
// none asks for real-time scheduling.
TEST(StartUp, TheReportLoadsOnlyWhatItUses) {
  test::HeadlessServer& server = test::sharedServer();
  ASSERT_TRUE(server.running()) << server.error();
  test::ScopedChild report({VEPAUDIO_PATH, "micusers"}, server.environment());
  ASSERT_EQ(test::readLine(report->out, 30).substr(0, 1), "[");
  EXPECT_EQ(modulesOf(report->pid), (std::set<std::string>{"metadata", "protocol-native"}));

  test::ScopedChild tap({VEPAUDIO_PATH, "tap", "0"}, server.environment(), test::Input::Pipe);
  ASSERT_EQ(test::readLine(tap->err, 30), "ready 48000 Hz\n");
  std::set<std::string> capturing = {"client-node", "metadata", "protocol-native"};
  if (!pwb::NodeLoop::available()) capturing.insert("rt");
  EXPECT_EQ(modulesOf(tap->pid), capturing);
}

// The limit on threads counts every task of the real user, so the tool runs
// as a user that runs nothing else; its own main thread is the first task.
std::vector<std::string> withThreads(int tasks, const std::vector<std::string>& argv) {
  const std::string user = std::to_string(60000 + getpid() % 5000);
  std::vector<std::string> command = {"setpriv", "--reuid=" + user, "--regid=" + user,
                                      "--clear-groups", "prlimit",
                                      "--nproc=" + std::to_string(tasks), "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

// env for a tool under the limit: a sanitizer build's leak check at exit
// starts a thread of its own, which the limit would refuse.
std::vector<std::string> underLimit(std::vector<std::string> env) {
  bool set = false;
  for (std::string& entry : env) {
    if (entry.rfind("ASAN_OPTIONS=", 0) != 0) continue;
    entry += ":detect_leaks=0";
    set = true;
  }
  if (!set) env.push_back("ASAN_OPTIONS=detect_leaks=0");
  return env;
}

// The tool's threads start in this order: the connection's loop and data
// threads, the keeper's two and the capture queue's, then the signal and the
// standard-input watchers. The data thread starts with the connection on
// PipeWire 0.3.65; 1.x has none, so there a refused second thread fails the
// capture's start. The last two are started once the capture runs, so its
// ready line may come before the failure.
TEST(StartUp, ARefusedThreadFailsTheStepItBelongsTo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as an unused user";
  test::HeadlessServer& server = test::sharedServer();
  ASSERT_TRUE(server.running()) << server.error();
  // The server's socket, open to that user.
  ASSERT_EQ(chmod(server.dir().c_str(), 0755), 0);
  ASSERT_EQ(chmod((server.dir() + "/pipewire-0").c_str(), 0777), 0);

  const std::string tapFailed = "vepaudio: couldn't create the process tap (-108)\n";
  const std::string startFailed = "vepaudio: couldn't start capturing (-108)\n";
  std::vector<std::set<std::string>> expected = {
      {tapFailed},   {tapFailed, startFailed}, {startFailed}, {startFailed},
      {startFailed}, {startFailed},            {startFailed}};
  if (pwb::NodeLoop::available()) expected.pop_back();
  for (size_t i = 0; i < expected.size(); ++i) {
    const int tasks = int(i) + 1;
    test::ScopedChild tap(withThreads(tasks, {VEPAUDIO_PATH, "tap", "0"}),
                          underLimit(server.environment()), test::Input::Pipe);
    std::string err = test::readAll(tap->err, 30);
    if (i + 2 >= expected.size() && err.rfind("ready 48000 Hz\n", 0) == 0) err.erase(0, 15);
    EXPECT_TRUE(expected[i].count(err)) << tasks << " tasks: " << err;
    EXPECT_EQ(test::describe(tap.stop(0)), "exited 2") << tasks << " tasks";
  }
  test::ScopedChild tap(withThreads(int(expected.size()) + 1, {VEPAUDIO_PATH, "tap", "0"}),
                        underLimit(server.environment()), test::Input::Pipe);
  EXPECT_EQ(test::readLine(tap->err, 30), "ready 48000 Hz\n");
  ASSERT_TRUE(test::waitUntilCaught(tap->pid, {SIGTERM, SIGINT}));
  EXPECT_EQ(test::describe(tap.stop(SIGTERM)), "exited 0");
}

}  // namespace
