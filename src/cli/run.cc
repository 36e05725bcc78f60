// SPDX-License-Identifier: MIT
#include "cli/run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "audio_object/properties.h"
#include "base/fail.h"
#include "cli/capture_run.h"
#include "report/mic_users.h"

namespace vep {

// Never freed: threads may still run while the process exits.
std::vector<std::string>& args = *new std::vector<std::string>;

std::optional<int32_t> parsePid(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return std::nullopt;
  }
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < '0' || c > '9') return std::nullopt;
    value *= 10;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    value = negative ? value - (c - '0') : value + (c - '0');
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

namespace {

// A closed standard descriptor is opened on /dev/null before anything else
// opens a descriptor, so that no later one (a socket, a pipe) takes its
// number and receives the samples or messages meant for the host.
void openClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Lower numbers are open, so the lowest free one is fd.
    int opened = open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) close(opened);
  }
}

// SIGTERM and SIGINT end the tool at every moment: one inherited as ignored
// or blocked would be lost until a handler takes it over.
void restoreStopSignals() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

}  // namespace

void run(int argc, char** argv) {
  restoreStopSignals();
  openClosedStandardDescriptors();
  setvbuf(stdout, nullptr, _IONBF, 0);
  system = kAudioObjectSystemObject;
  signal(SIGPIPE, SIG_IGN);
  args.assign(argv, argv + argc);

  const std::string command = args.size() >= 2 ? args[1] : std::string();
  if (command == "tap") {
    int32_t pid = args.size() >= 3 ? parsePid(args[2]).value_or(0) : 0;
    captureRun(pid);
  }
  if (command == "micusers") micUsers();
  fail("usage: vepaudio tap PID | vepaudio micusers", 1);
}

}  // namespace vep
