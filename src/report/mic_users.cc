// SPDX-License-Identifier: MIT
#include "report/mic_users.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "audio_object/properties.h"
#include "platform/foundation.h"

namespace vep {
namespace {

// Written by hand: the Debian JSON libraries do not escape '/', which the
// report's readers get from us, and report bad input by exception, which we
// build without. The text is valid UTF-8 already (a platform string's).
void appendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '/': escape = "\\/"; break;
      case '\b': escape = "\\b"; break;
      case '\f': escape = "\\f"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default: break;
    }
    if (escape) {
      out.append(escape, 2);
    } else if (c < 0x20) {
      const char hex[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(hex, sizeof hex);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

}  // namespace

std::string micUsersLine() {
  std::string line = "[";
  for (AudioObjectID object : readList(system, kAudioHardwarePropertyProcessObjectList)) {
    std::optional<uint32_t> running =
        readValue<uint32_t>(object, kAudioProcessPropertyIsRunningInput, 0);
    if (!running || *running == 0) continue;
    const int32_t pid = readValue<int32_t>(object, kAudioProcessPropertyPID, 0).value_or(0);
    char digits[12];
    line += line.size() == 1 ? "{\"pid\":" : ",{\"pid\":";
    line.append(digits, std::to_chars(digits, digits + sizeof digits, pid).ptr);
    line += ",\"bundle\":";
    appendString(line, readString(object, kAudioProcessPropertyBundleID).value_or(""));
    line += '}';
  }
  line += ']';
  return line;
}

void micUsers() {
  const pid_t parent = getppid();
  for (;;) {
    // Tested between polls only: a poll that has begun still writes its line.
    if (getppid() != parent) exit(0);
    std::string line = micUsersLine();
    line.push_back('\n');
    // One fwrite on the unbuffered stream: the line leaves in one write.
    // A failed write (a reader that went away) is not looked at.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::clearerr(stdout);
    Thread::sleepForTimeInterval(2.0);
  }
}

}  // namespace vep
