// SPDX-License-Identifier: MIT
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace test {
namespace {

// Reads the monotonic clock, so a step of the wall clock neither stretches nor cuts short a
// deadline computed from it.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Waits until fd is readable or the deadline passes.
bool waitReadable(int fd, double deadline) {
  for (;;) {
    double left = deadline - now();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The cast drops the fraction of a millisecond and + 1 rounds it up: with 0.4 ms left, poll
    // waits 1 ms, where 0 would make the loop spin until the deadline.
    int r = poll(&p, 1, int(left * 1000) + 1);
    // A closed write end counts too, as poll then reports a hangup; the caller's read returns 0
    // and ends its loop.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Child spawn(const std::function<void()>& body, Input input) {
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) abort();
  // Text still buffered in the parent would otherwise be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) abort();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must drop its copy of in[1] above all: while it held a write end of its own
    // standard input, it would never see that input end.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    body();
    // Unlike exit, _exit runs none of the exit handlers inherited from the parent and flushes no
    // stdio buffers.
    _exit(127);
  }
  // With out[1] or err[1] still open here, readAll would find no end after the child exits and
  // would wait for its whole timeout.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Child child;
  child.pid = pid;
  child.out = out[0];
  child.err = err[0];
  if (input == Input::Empty)
    close(in[1]);
  else
    child.in = in[1];
  return child;
}

std::string readAll(int fd, double timeoutSeconds) {
  std::string text;
  double deadline = now() + timeoutSeconds;
  char buffer[65536];
  // The end, a read error and the timeout all return what has come so far, so the caller can't
  // tell them apart by the text.
  while (waitReadable(fd, deadline)) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

std::string readExactly(int fd, size_t count, double timeoutSeconds) {
  std::string text;
  double deadline = now() + timeoutSeconds;
  char buffer[65536];
  while (text.size() < count && waitReadable(fd, deadline)) {
    // Asking for no more than is still missing leaves later bytes in the pipe for the next read.
    size_t want = std::min(count - text.size(), sizeof buffer);
    ssize_t n = read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  return text;
}

std::string readLine(int fd, double timeoutSeconds) {
  std::string text;
  double deadline = now() + timeoutSeconds;
  char c;
  while (waitReadable(fd, deadline)) {
    // One byte at a time, so that nothing after the line feed is taken from the pipe and lost to
    // the next call.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.push_back(c);
    if (c == '\n') break;
  }
  return text;
}

int waitFor(pid_t pid, double timeoutSeconds, bool* overran) {
  double deadline = now() + timeoutSeconds;
  int status = 0;
  if (overran) *overran = false;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // Reached for a pid that is no child of ours or has already been reaped; describe() shows this
    // -1 as "not waited for".
    if (r < 0 && errno != EINTR) return -1;
    if (now() > deadline) {
      if (overran) *overran = true;
      kill(pid, SIGKILL);
      // Reaps the killed child, so no zombie stays. If it ended by itself just before the kill,
      // this is its own status although *overran is true.
      waitpid(pid, &status, 0);
      return status;
    }
    usleep(2000);
  }
}

namespace {

// Waits until done() holds for the signal mask named field ("SigCgt:",
// "SigIgn:") in pid's /proc status, polling every pauseMicroseconds.
bool waitForMask(pid_t pid, const char* field, const std::function<bool(uint64_t)>& done,
                 double timeoutSeconds, useconds_t pauseMicroseconds) {
  double deadline = now() + timeoutSeconds;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  // The mask is looked at once even with a timeout of 0. If the process is gone, the file doesn't
  // open and the wait runs to its deadline.
  do {
    std::ifstream status(path);
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) != 0) continue;
      // Both field names in use are 7 characters long, colon included; stoull skips the blank
      // after them and reads the mask as hexadecimal.
      if (done(std::stoull(line.substr(7), nullptr, 16))) return true;
    }
    usleep(pauseMicroseconds);
  } while (now() < deadline);
  return false;
}

}  // namespace

bool waitUntilCaught(pid_t pid, std::initializer_list<int> signals, double timeoutSeconds) {
  uint64_t wanted = 0;
  // Signal n is bit n - 1 of the mask: SIGTERM, 15, becomes 1 << 14, or 4000 in hexadecimal.
  for (int sig : signals) wanted |= uint64_t(1) << (sig - 1);
  return waitForMask(
      pid, "SigCgt:", [wanted](uint64_t caught) { return (caught & wanted) == wanted; },
      timeoutSeconds, 1000);
}

bool waitUntilNotIgnored(pid_t pid, int signal, double timeoutSeconds) {
  uint64_t bit = uint64_t(1) << (signal - 1);
  return waitForMask(
      pid, "SigIgn:", [bit](uint64_t ignored) { return (ignored & bit) == 0; }, timeoutSeconds,
      100);
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string describe(int waitStatus) {
  if (waitStatus == -1) return "not waited for";
  if (WIFEXITED(waitStatus)) return "exited " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus))
    return "killed by signal " + std::to_string(WTERMSIG(waitStatus));
  return "status " + std::to_string(waitStatus);
}

}  // namespace test
