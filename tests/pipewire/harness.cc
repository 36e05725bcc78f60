// SPDX-License-Identifier: MIT
#include "pipewire/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

// Builds clean environments, drives the pw-headless tool and runs child processes for the tests. A
// HeadlessServer keeps its directory and the variables pw-headless wrote there, and environment()
// lays those over this process's own for a child. Every command goes through spawnCommand, which
// puts it on pipes, and stopChild, which reaps it and closes them; runHeadless and runCommand add
// a time budget across both. Servers from sharedServer stay in one map keyed by their options
// until the test environment's TearDown stops them.
extern char** environ;

namespace test {
namespace {

// Variables that would point a child at some other server.
const char* const kForeignVariables[] = {"PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "PULSE_SERVER",
                                         "PIPEWIRE_CONFIG_DIR"};

// An entry without '=' is its own key: find gives npos and substr then takes the whole string.
std::string keyOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// environ without the keys given and without kForeignVariables, then extra.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  // The foreign variables only filter what is inherited. An extra that sets PIPEWIRE_RUNTIME_DIR
  // drops the inherited entry and still arrives itself, because extra is appended after the
  // filter.
  std::vector<std::string> keys;
  for (const std::string& entry : extra) keys.push_back(keyOf(entry));
  for (const char* key : kForeignVariables) keys.push_back(key);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = keyOf(entry);
    bool replaced = false;
    for (const std::string& k : keys) replaced = replaced || k == key;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string tempRoot() {
  const char* dir = getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset; otherwise the directories would land in the
  // root.
  return dir && *dir ? dir : "/tmp";
}

std::string makeTempDir(const char* prefix) {
  std::string pattern = tempRoot() + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern holds the real name afterwards. An empty
  // result means failure, which callers must check.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Longer than pw-headless's own limits add up to, so that it is the one
// that says what it waited for.
constexpr double kHeadlessSeconds = 120;

// Runs pw-headless with args and returns its exit status; out collects what
// it wrote on both streams.
int runHeadless(const std::vector<std::string>& args, std::string* out) {
  // One budget covers reading both streams and the wait for the end. Returns -1 when the tool
  // could not start or was ended by a signal, so callers need only compare with 0.
  std::vector<std::string> argv = {PW_HEADLESS_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  const double start = now();
  Child child = spawnCommand(argv, environmentWith({}), Input::Empty);
  if (child.pid < 0) return -1;
  // Its messages are short: standard error fits in the pipe while standard
  // output is read.
  std::string text = readAll(child.out, kHeadlessSeconds);
  // What is left of the budget, but at least a second: if standard output took 119.5 s, standard
  // error still gets 1 s instead of 0.5.
  text += readAll(child.err, std::max(1.0, kHeadlessSeconds - (now() - start)));
  bool overran = false;
  int status = stopChild(child, 0, std::max(1.0, kHeadlessSeconds - (now() - start)), &overran);
  if (overran) text += "(did not end within " + std::to_string(int(kHeadlessSeconds)) + " s)";
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stops the shared servers after the last test.
class SharedServers : public ::testing::Environment {
 public:
  static std::map<ServerOptions, HeadlessServer*>& all() {
    // Since the map is never destroyed, no HeadlessServer destructor runs pw-headless during
    // static destruction; TearDown does the stopping while the test framework is still up.
    static auto* servers = new std::map<ServerOptions, HeadlessServer*>;  // leaked on purpose
    return *servers;
  }
  void TearDown() override {
    for (auto& [options, server] : all()) server->stop();
  }
};

// Registered during static initialization, hence before the tests run. The framework owns the
// object and deletes it; the variable exists only for its initializer.
[[maybe_unused]] ::testing::Environment* const sharedServers =
    ::testing::AddGlobalTestEnvironment(new SharedServers);

}  // namespace

bool HeadlessServer::start(const ServerOptions& options) {
  stop();
  error_.clear();
  std::string dir = makeTempDir("vep-pipewire-");
  if (dir.empty()) {
    error_ = std::string("cannot make a temporary directory: ") + std::strerror(errno);
    return false;
  }
  return startIn(dir, options);
}

bool HeadlessServer::restart() {
  // A copy, because stop() clears dir_. With no earlier directory at all this is a plain start.
  std::string dir = running() ? dir_ : lastDir_;
  if (dir.empty()) return start(options_);
  stop();
  error_.clear();
  return startIn(dir, options_);
}

bool HeadlessServer::startIn(const std::string& dir, const ServerOptions& options) {
  std::vector<std::string> args = {"start", dir, "--owner", std::to_string(getpid())};
  if (options.rate != 0) {
    args.push_back("--rate");
    args.push_back(std::to_string(options.rate));
  }
  if (!options.allowedRates.empty()) {
    args.push_back("--allowed-rates");
    args.push_back(options.allowedRates);
  }
  if (options.pulse) args.push_back("--pulse");
  if (options.noLinks) args.push_back("--no-links");
  std::string output;
  int status = runHeadless(args, &output);
  if (status != 0) {
    error_ = "pw-headless start failed (" + std::to_string(status) + "): " + output;
    // dir_ is not set yet, so stop() would do nothing for this directory: whatever half came up is
    // stopped and removed here. The second output goes elsewhere to keep the reason in error_.
    std::string ignored;
    runHeadless({"stop", dir}, &ignored);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return false;
  }
  variables_.clear();
  std::ifstream env(dir + "/env");
  for (std::string line; std::getline(env, line);) {
    if (line.find('=') != std::string::npos) variables_.push_back(line);
  }
  // Set last, since a non-empty dir_ is what running() reports. A crash leaves it set, so revive()
  // finds the same directory while running() stays true.
  dir_ = dir;
  options_ = options;
  return true;
}

bool HeadlessServer::crash() { return runHeadlessOn({"crash", dir_}); }

bool HeadlessServer::crashSessionManager(bool devices) {
  std::vector<std::string> args = {"crash", dir_, "--only", "wireplumber"};
  if (devices) args.push_back("--devices");
  return runHeadlessOn(args);
}

bool HeadlessServer::revive() { return runHeadlessOn({"revive", dir_}); }

bool HeadlessServer::runHeadlessOn(const std::vector<std::string>& args) {
  // error_ doubles as the output buffer, so after a success it may hold the tool's messages; go by
  // the return value, not by whether error_ is empty.
  if (runHeadless(args, &error_) == 0) return true;
  error_ = "pw-headless " + args[0] + " failed: " + error_;
  return false;
}

void HeadlessServer::stop() {
  if (dir_.empty()) return;
  std::string output;
  if (runHeadless({"stop", dir_}, &output) != 0)
    ADD_FAILURE() << "pw-headless stop " << dir_ << ": " << output;
  // Remembered for restart(), also when pw-headless reported a failure. With dir_ empty from here
  // on, a second stop(), such as the destructor's, returns at once.
  lastDir_ = dir_;
  dir_.clear();
  variables_.clear();
}

std::vector<std::string> HeadlessServer::environment() const { return environmentWith(variables_); }

HeadlessServer& sharedServer(const ServerOptions& options) {
  // A reference to the map's own slot, null on first use, so the new server is stored by the
  // assignment below. A server that a test stopped, or that failed to start, is started again on
  // the next call.
  HeadlessServer*& server = SharedServers::all()[options];
  if (server == nullptr) server = new HeadlessServer;
  if (!server->running()) server->start(options);
  return *server;
}

std::vector<std::string> environmentWithoutServer(const std::string& dir) {
  // Both are needed: PipeWire prefers PIPEWIRE_RUNTIME_DIR, and clients that look only at
  // XDG_RUNTIME_DIR must not find the desktop's server either.
  return environmentWith({"XDG_RUNTIME_DIR=" + dir, "PIPEWIRE_RUNTIME_DIR=" + dir});
}

std::vector<std::string> withVariables(const std::vector<std::string>& env,
                                       const std::vector<std::string>& extra) {
  std::vector<std::string> merged;
  for (const std::string& entry : env) {
    bool replaced = false;
    for (const std::string& e : extra) replaced = replaced || keyOf(e) == keyOf(entry);
    if (!replaced) merged.push_back(entry);
  }
  merged.insert(merged.end(), extra.begin(), extra.end());
  return merged;
}

std::vector<std::string> claimingPid(const std::string& dir, const std::string& pid) {
  // A directory for each pid, so several claims can share one dir. The caller must keep dir until
  // the clients have read their configuration.
  std::string home = dir + "/claim-" + pid;
  // Both configs a client may read: client.conf, and client-rt.conf of the
  // tools that play.
  for (const char* config : {"client.conf.d", "client-rt.conf.d"}) {
    std::string configDir = home + "/pipewire/" + config;
    std::error_code ec;
    std::filesystem::create_directories(configDir, ec);
    // The temporary stream closes at the end of the statement, so the file is complete before any
    // client starts.
    std::ofstream(configDir + "/claim.conf")
        << "context.properties = {\n  application.process.id = " << pid << "\n}\n";
  }
  return {"XDG_CONFIG_HOME=" + home};
}

Child spawnCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   Input input) {
  Child child;
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children, whose copies of a write end would
  // hold back end of file. The dup2 copies on 0, 1 and 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // These arrays point into the strings of argv and env, which outlive the spawn call. Both end
  // with a null pointer, as exec requires.
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, so rc is what the message
  // prints.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child has its own copies. If this process kept out[1] or err[1] open, reading to the end
  // would never finish.
  for (int fd : {in[0], out[1], err[1]}) close(fd);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    for (int fd : {in[1], out[0], err[0]}) close(fd);
    return child;
  }
  child.pid = pid;
  child.out = out[0];
  child.err = err[0];
  // Closing the only write end is what puts an Input::Empty child's standard input at its end.
  if (input == Input::Pipe)
    child.in = in[1];
  else
    close(in[1]);
  return child;
}

int stopChild(Child& child, int signal, double timeoutSeconds, bool* overran) {
  int status = -1;
  if (overran) *overran = false;
  if (child.pid > 0) {
    if (signal != 0) kill(child.pid, signal);
    status = waitFor(child.pid, timeoutSeconds, overran);
    // Forgetting the pid makes a repeated call harmless: it sends no signal to a pid the system
    // may have reused, and only closes the pipes. The pipes stay open during the wait, so a child
    // that waits for its input to end needs a signal.
    child.pid = -1;
  }
  closeFd(child.in);
  closeFd(child.out);
  closeFd(child.err);
  return status;
}

std::string runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       double timeoutSeconds) {
  const double start = now();
  Child child = spawnCommand(argv, env);
  std::string out = readAll(child.out, timeoutSeconds);
  bool overran = false;
  stopChild(child, 0, std::max(0.0, timeoutSeconds - (now() - start)), &overran);
  if (overran) {
    std::string command;
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
    ADD_FAILURE() << command << " did not end within " << timeoutSeconds << " s";
  }
  return out;
}

ScopedTempDir::ScopedTempDir() : path_(makeTempDir("vep-test-")) {
  if (path_.empty()) ADD_FAILURE() << "cannot make a temporary directory";
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path_, ec);
}

std::string statusText(OSStatus status) {
  if (status == 0) return "ok";
  if (status < 0) return std::to_string(status);
  // A positive status is read as four bytes, highest first: 560947818 is 0x216F626A, and shifts
  // 24, 16, 8 and 0 give '!', 'o', 'b', 'j', so "'!obj'". A negative one such as -50 stays a
  // number.
  std::string code;
  for (int shift = 24; shift >= 0; shift -= 8)
    code.push_back(char((uint32_t(status) >> shift) & 0xff));
  return "'" + code + "'";
}

AudioObjectPropertyAddress at(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

void expectCallCases(const std::vector<CallCase>& cases, bool withServer) {
  ScopedTempDir empty;
  std::vector<std::string> env;
  if (withServer) {
    HeadlessServer& server = sharedServer();
    ASSERT_TRUE(server.running()) << server.error();
    env = server.environment();
  } else {
    env = environmentWithoutServer(empty.path());
  }
  Child child = spawn(
      [&] {
        clearenv();
        // putenv keeps the pointer rather than a copy, so env must outlive every use of the
        // environment; the child exits inside this lambda, before env could go.
        for (const std::string& entry : env) putenv(const_cast<char*>(entry.c_str()));
        // Each result as it comes: a case that hangs is the first one missing.
        for (const CallCase& c : cases) {
          std::string line = std::string(c.name) + '\t' + c.run() + '\n';
          if (write(1, line.data(), line.size()) != ssize_t(line.size())) _exit(3);
        }
        exit(0);
      },
      Input::Empty);
  std::string text = readAll(child.out, 60);
  bool overran = false;
  int status = waitFor(child.pid, 10, &overran);
  EXPECT_FALSE(overran) << "the calls did not end within 70 s; they answered:\n" << text;
  EXPECT_EQ(describe(status), "exited 0");
  closeFd(child.out);
  closeFd(child.err);
  std::map<std::string, std::string> results;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    // Split at the first tab, so a case's name must hold no tab and its result no newline. A case
    // that never answered reads as an empty string below and is compared as such.
    if (tab != std::string::npos) results[line.substr(0, tab)] = line.substr(tab + 1);
  }
  for (const CallCase& c : cases)
    EXPECT_EQ(results[c.name], withServer ? c.withServer : c.withoutServer) << c.name;
}

pid_t daemonPid(const std::vector<std::string>& env) {
  const std::string key = "PIPEWIRE_RUNTIME_DIR=";
  for (const std::string& entry : env) {
    // Matches only at the start of the entry. The file is read as pairs of name and pid; reading
    // stops at the first pair that does not parse.
    if (entry.rfind(key, 0) != 0) continue;
    std::ifstream pids(entry.substr(key.size()) + "/pw-headless.pids");
    std::string name;
    pid_t pid = 0;
    while (pids >> name >> pid)
      if (name == "pipewire") return pid;
  }
  return 0;
}

}  // namespace test
