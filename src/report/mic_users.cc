// SPDX-License-Identifier: MIT
#include "report/mic_users.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "audio_object/properties.h"
#include "platform/foundation.h"

namespace vep {

std::optional<std::string> micUsersLine() {
  Value::Array report;
  for (AudioObjectID object : readList(system, kAudioHardwarePropertyProcessObjectList)) {
    std::optional<uint32_t> running =
        readValue<uint32_t>(object, kAudioProcessPropertyIsRunningInput, 0);
    if (!running || *running == 0) continue;
    int32_t pid = readValue<int32_t>(object, kAudioProcessPropertyPID, 0).value_or(0);
    Value entry;
    entry.set("pid", Value(int64_t{pid}));
    entry.set("bundle", Value(readString(object, kAudioProcessPropertyBundleID).value_or("")));
    report.push_back(std::move(entry));
  }
  std::optional<Data> json = JSONSerialization::dataWithJSONObject(Value(std::move(report)), 0);
  if (!json) return std::nullopt;
  std::string text(json->begin(), json->end());
  if (!IsValidUTF8(text)) return std::nullopt;
  return text;
}

void micUsers() {
  const pid_t parent = getppid();
  for (;;) {
    // Tested between polls only: a poll that has begun still writes its line.
    if (getppid() != parent) exit(0);
    if (std::optional<std::string> line = micUsersLine()) {
      line->push_back('\n');
      // One fwrite on the unbuffered stream: the line leaves in one write.
      // A failed write (a reader that went away) is not looked at.
      std::fwrite(line->data(), 1, line->size(), stdout);
      std::clearerr(stdout);
    }
    Thread::sleepForTimeInterval(2.0);
  }
}

}  // namespace vep
