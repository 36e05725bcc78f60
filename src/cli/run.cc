#include "cli/run.h"

#include <signal.h>

#include <cstdio>

#include "audio_object/properties.h"
#include "cli/capture_run.h"
#include "cli/fail.h"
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

void run(int argc, char** argv) {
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
