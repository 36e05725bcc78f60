// SPDX-License-Identifier: MIT
#include "report/mic_users.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "audio_object/properties.h"
#include "platform/sim/sim.h"

namespace vep {
namespace {

// Runs one poll of the microphone report against a simulated audio system and compares the whole
// JSON line. Each case gives a process list, an optional script that makes reads fail or the list
// change, and the expected text. Some cases also name objects that must be passed over, checked
// afterwards in the simulator's record of calls.
struct Case {
  // Becomes the test's name suffix, so it must be unique and made of letters and digits.
  const char* name;
  std::vector<sim::Process> processes;
  std::function<void()> script;  // failures and list changes
  std::string expected;
  std::vector<AudioObjectID> skipped;  // objects whose PID and bundle must not be read
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MicUsersLineTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    sim::reset();
    // micUsersLine reads the process list from this global, so it has to be set before the poll.
    system = kAudioObjectSystemObject;
  }
  void TearDown() override { sim::reset(); }
};

TEST_P(MicUsersLineTest, ReportsRunningInputInListOrder) {
  const Case& c = GetParam();
  sim::setProcesses(c.processes);
  // Runs after setProcesses, as it acts on the list just installed. A nullptr script makes an
  // empty std::function, which must not be called.
  if (c.script) c.script();

  EXPECT_EQ(micUsersLine(), c.expected);

  // The output alone would not show a needless read, so the recorded calls are searched for PID or
  // bundle queries on skipped objects.
  for (const sim::Call& call : sim::calls()) {
    for (AudioObjectID object : c.skipped) {
      if (call.object != object) continue;
      EXPECT_NE(call.address.mSelector, kAudioProcessPropertyPID) << "object " << object;
      EXPECT_NE(call.address.mSelector, kAudioProcessPropertyBundleID) << "object " << object;
    }
  }
}

// With object left at 0 the failure is not tied to one object: UnreadablePidIsZero relies on this
// for object 10.
void failRead(AudioObjectPropertySelector selector, AudioObjectID object = 0) {
  sim::failWith("AudioObjectGetPropertyData", kAudioHardwareUnknownPropertyError, selector,
                object);
}

// Each process lists its object, PID, bundle and running-input value; a value of 7 counts as
// running just as 1 does. The lowest PID is written as -2147483647 - 1 because 2147483648 does not
// fit an int, and its 11 characters are the longest a PID can take. In BundleEscaped the literals
// are split after hex escapes, since a following letter such as e would be read as another hex
// digit. In the last case the list loses an entry between the size query and the read.
INSTANTIATE_TEST_SUITE_P(
    Polls, MicUsersLineTest,
    ::testing::Values(
        Case{"NoProcesses", {}, nullptr, "[]", {}},
        Case{"ListUnreadable",
             {{10, 501, "com.example.a", 1}},
             [] { sim::failWith("AudioObjectGetPropertyDataSize", kAudioHardwareNotRunningError); },
             "[]",
             {}},
        Case{"NobodyRecording",
             {{10, 501, "com.example.a", 0}, {11, 502, "com.example.b", 0}},
             nullptr,
             "[]",
             {10, 11}},
        Case{"SkipsFailedAndZeroRunningInput",
             {{10, 501, "com.example.a", 1}, {11, 502, "com.example.b", 1},
              {12, 503, "com.example.c", 0}, {13, 504, "com.example.d", 7}},
             [] { failRead(kAudioProcessPropertyIsRunningInput, 11); },
             R"([{"pid":501,"bundle":"com.example.a"},{"pid":504,"bundle":"com.example.d"}])",
             {11, 12}},
        Case{"UnreadablePidIsZero",
             {{10, 501, "com.example.a", 1}},
             [] { failRead(kAudioProcessPropertyPID); },
             R"([{"pid":0,"bundle":"com.example.a"}])",
             {}},
        Case{"NegativePidWidened",
             {{10, -2147483647 - 1, "com.example.a", 1}},
             nullptr,
             R"([{"pid":-2147483648,"bundle":"com.example.a"}])",
             {}},
        Case{"NullOrUnreadableBundleIsEmpty",
             {{10, 501, std::nullopt, 1}, {11, 502, "com.example.b", 1}},
             [] { failRead(kAudioProcessPropertyBundleID, 11); },
             R"([{"pid":501,"bundle":""},{"pid":502,"bundle":""}])",
             {}},
        Case{"BundleEscaped",
             {{10, 1, "q\"b\\s/t\tn\nc\x01\x1f\b\f\r\x7f" "e\xC3\xA9" "j\xE6\x97\xA5" "x\xFF", 1}},
             nullptr,
             // Invalid UTF-8 arrives from the platform string already replaced.
             "[{\"pid\":1,\"bundle\":\"q\\\"b\\\\s\\/t\\tn\\nc\\u0001\\u001f\\b\\f\\r\x7f"
             "e\xC3\xA9j\xE6\x97\xA5x\xEF\xBF\xBD\"}]",
             {}},
        Case{"SamePidTwiceInListOrder",
             {{12, 700, "com.example.late", 1}, {10, 700, "com.example.early", 1}},
             nullptr,
             R"([{"pid":700,"bundle":"com.example.late"},{"pid":700,"bundle":"com.example.early"}])",
             {}},
        Case{"ShrunkListZeroMakesNoEntry",
             {{10, 501, "com.example.a", 1}, {11, 502, "com.example.b", 1}},
             [] { sim::shrinkProcessListAfterSizeQuery(1); },
             R"([{"pid":501,"bundle":"com.example.a"}])",
             {}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vep
