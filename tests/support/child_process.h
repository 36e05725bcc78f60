// SPDX-License-Identifier: MIT
// Whole-process test support: runs a function (usually the tool's entry) in a
// forked child with pipes on its standard streams, and collects what it
// wrote and how it ended. Fork only from a process that has no threads.
#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace test {

enum class Input {
  Pipe,    // standard input is a pipe the test writes to (child.in)
  Empty,   // standard input is at its end from the start
};

struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input (Input::Pipe)
  int out = -1;  // read end of the child's standard output
  int err = -1;  // read end of the child's standard error
};

// Forks; the child runs body with its standard streams on the pipes and
// exits with status 127 if body returns.
Child spawn(const std::function<void()>& body, Input input = Input::Pipe);

// Reads fd until its end, or until timeoutSeconds pass.
std::string readAll(int fd, double timeoutSeconds = 10);
// Reads exactly count bytes from fd, or fewer if it ends or the time runs out.
std::string readExactly(int fd, size_t count, double timeoutSeconds = 10);
// Reads until a line feed (kept), the end, or the time runs out.
std::string readLine(int fd, double timeoutSeconds = 10);

// Waits for pid to end, for at most timeoutSeconds (then kills it with
// SIGKILL, and sets *overran when given). Returns the wait status.
int waitFor(pid_t pid, double timeoutSeconds = 10, bool* overran = nullptr);

// Waits until pid has a handler installed for every one of signals (its
// caught-signal mask in /proc), or timeoutSeconds pass. True when it has.
bool waitUntilCaught(pid_t pid, std::initializer_list<int> signals, double timeoutSeconds = 10);

// Waits until pid no longer ignores signal (its ignored-signal mask in
// /proc, looked at every 0.1 ms), or timeoutSeconds pass. True when it does.
bool waitUntilNotIgnored(pid_t pid, int signal, double timeoutSeconds = 2);

// Closes fd if open and sets it to -1.
void closeFd(int& fd);

// "exited 0", "exited 2", "killed by signal 15", ...: readable in a failed
// expectation.
std::string describe(int waitStatus);

}  // namespace test
