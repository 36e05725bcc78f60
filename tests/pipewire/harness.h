// SPDX-License-Identifier: MIT
// End-to-end test support: a private PipeWire server (tools/pw-headless)
// and child processes that run in its environment. The test process itself
// never talks to PipeWire; only its children do.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core_audio.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace test {

// How a server is started.
struct ServerOptions {
  uint32_t rate = 0;         // the default rate; 0 keeps PipeWire's
  std::string allowedRates;  // e.g. "44100,48000"; empty: the default rate only
  bool pulse = false;        // also run pipewire-pulse, for PulseAudio clients
  bool noLinks = false;      // a server that refuses every link

  bool operator<(const ServerOptions& o) const {
    return std::tie(rate, allowedRates, pulse, noLinks) <
           std::tie(o.rate, o.allowedRates, o.pulse, o.noLinks);
  }
};

// A server as desktops have it: pipewire-pulse for PulseAudio clients, and a
// graph that may run at either common rate.
inline const ServerOptions kDesktopServer{0, "44100,48000", true};

// A server in a fresh temporary directory, with the virtual devices
// test-mic (Audio/Source/Virtual) and test-speaker (Audio/Sink, the default
// sink). Everything it starts ends with stop(), with the destructor, or at
// the latest when this process has gone.
class HeadlessServer {
 public:
  HeadlessServer() = default;
  HeadlessServer(const HeadlessServer&) = delete;
  HeadlessServer& operator=(const HeadlessServer&) = delete;
  ~HeadlessServer() { stop(); }

  // False when the server did not come up; error() then says why.
  bool start(const ServerOptions& options = {});
  // Starts a new server in the directory of the last one (stopped or not),
  // so that an environment() taken before finds the new one.
  bool restart();
  void stop();
  // Kills pipewire and wireplumber with SIGKILL, as a crash would; revive()
  // starts what is not running again in the same directory, with the
  // virtual devices. False on failure; error() then says why.
  bool crash();
  // Kills wireplumber alone; with devices, the virtual devices end with it,
  // as a machine's own devices do.
  bool crashSessionManager(bool devices);
  bool revive();

  bool running() const { return !dir_.empty(); }
  uint32_t rate() const { return options_.rate; }
  const std::string& dir() const { return dir_; }
  const std::string& error() const { return error_; }

  // This process's environment with the server's variables in place, as
  // KEY=VALUE entries for a child.
  std::vector<std::string> environment() const;

 private:
  bool startIn(const std::string& dir, const ServerOptions& options);
  bool runHeadlessOn(const std::vector<std::string>& args);

  std::string dir_;
  std::string lastDir_;
  ServerOptions options_;
  std::string error_;
  std::vector<std::string> variables_;  // KEY=VALUE lines from pw-headless
};

// The server with these options shared by every test of this process,
// started on first use and stopped after the last test. Check running() (and
// error()) before use.
HeadlessServer& sharedServer(const ServerOptions& options = {});

// This process's environment with no server to be found: the runtime
// directory is dir, which the caller keeps empty.
std::vector<std::string> environmentWithoutServer(const std::string& dir);

// The server's daemon (pipewire) in env, by the PID pw-headless recorded in
// its directory; 0 when there is none.
pid_t daemonPid(const std::vector<std::string>& env);

// env with the entries of extra (KEY=VALUE) in place of those of their keys.
std::vector<std::string> withVariables(const std::vector<std::string>& env,
                                       const std::vector<std::string>& extra);

// The variables that make a PipeWire client claim to be process pid (its
// client's application.process.id), through a client config kept in dir.
std::vector<std::string> claimingPid(const std::string& dir, const std::string& pid);

// Starts argv[0] (looked up in PATH) with env, standard output and error
// on pipes; standard input a pipe or at its end. Fails the test and returns
// pid -1 when the command cannot start.
Child spawnCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   Input input = Input::Empty);

// Sends signal (0: none, just wait), waits up to timeoutSeconds (then
// SIGKILL, and sets *overran when given), closes the pipes. Returns the wait
// status; -1 for a child already stopped.
int stopChild(Child& child, int signal = SIGTERM, double timeoutSeconds = 5,
              bool* overran = nullptr);

// Runs argv with env to its end, for at most timeoutSeconds, and returns
// its standard output. A command that overruns is killed, and the test
// fails saying which.
std::string runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       double timeoutSeconds = 10);

// A child that is stopped when it goes out of scope, also when an assertion
// leaves the test early.
class ScopedChild {
 public:
  ScopedChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              Input input = Input::Empty)
      : child_(spawnCommand(argv, env, input)) {}
  ScopedChild(const ScopedChild&) = delete;
  ScopedChild& operator=(const ScopedChild&) = delete;
  ~ScopedChild() { stop(); }

  Child& operator*() { return child_; }
  Child* operator->() { return &child_; }
  int stop(int signal = SIGTERM) { return stopChild(child_, signal); }

 private:
  Child child_;
};

// A fresh empty directory under the temporary directory, removed (with
// what it holds) when it goes out of scope.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A status as a case's result: "ok", a four-character code in quotes, or a
// negative number.
std::string statusText(OSStatus status);

// The address of a selector with the global scope and the main element.
AudioObjectPropertyAddress at(AudioObjectPropertySelector selector);

// A call (or a few) of the platform's audio functions and its result as
// text, expected with the shared server and with no server at all.
struct CallCase {
  const char* name;
  std::function<std::string()> run;
  const char* withServer;
  const char* withoutServer;
};

// Runs every case in one child process with only the environment of the
// shared server (or of none), and expects each case's result. The child ends
// with exit() while PipeWire's threads and the queues run, as the tool does.
void expectCallCases(const std::vector<CallCase>& cases, bool withServer);

}  // namespace test
