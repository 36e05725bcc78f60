// SPDX-License-Identifier: MIT
#include "audio_object/properties.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim.h"

namespace vep {
namespace {

constexpr AudioObjectID kRecorder = 10;
constexpr AudioObjectID kPlayer = 11;
constexpr AudioObjectID kBrowser = 12;
// Not listed as a process by any test here, so a read on it takes the unknown-object path.
constexpr AudioObjectID kMissing = 99;

class PropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    // system is an assignable variable that outlives a test, so it is set again before each one.
    system = kAudioObjectSystemObject;
    // The fields are the object, its pid, its bundle ID and its running-input flag. The rows cover
    // a plain process, one with a negative pid and no bundle ID, and one whose bundle ID is
    // present but empty.
    sim::setProcesses({{kRecorder, 501, "com.example.recorder", 1},
                       {kPlayer, -7, std::nullopt, 0},
                       {kBrowser, 502, "", 1}});
  }
  void TearDown() override { sim::reset(); }

  // The property reads made since the last clearCalls().
  static std::vector<sim::Call> reads(const char* function = "AudioObjectGetPropertyData") {
    // Keeps the order in which the calls were made, which the tests rely on when they match
    // made[i] with the i-th read.
    std::vector<sim::Call> found;
    for (const sim::Call& call : sim::calls())
      if (call.function == function) found.push_back(call);
    return found;
  }
};

// The expected addresses are spelled as four-character codes instead of the platform's constants,
// so the test pins the values of the constants along with the defaults that address() fills in.
TEST_F(PropertiesTest, AddressIsGlobalElementZeroUnlessScopeGiven) {
  struct Case {
    AudioObjectPropertyAddress made;
    AudioObjectPropertyAddress expected;
  };
  const std::vector<Case> cases = {
      {address(kAudioHardwarePropertyProcessObjectList),
       {FourCC("prs#"), FourCC("glob"), 0}},
      {address(kAudioTapPropertyFormat, FourCC("inpt")), {FourCC("tfmt"), FourCC("inpt"), 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.made.mSelector, c.expected.mSelector);
    EXPECT_EQ(c.made.mScope, c.expected.mScope);
    EXPECT_EQ(c.made.mElement, c.expected.mElement);
  }
}

// Reads into an 8-byte value, larger than the 4-byte properties, so that a
// success shows which bytes the call left alone.
TEST_F(PropertiesTest, ReadValueIsNoneOnAnyFailureAndKeepsUnwrittenBytes) {
  constexpr uint64_t kInitial = 0xA5A5A5A5A5A5A5A5u;
  // Builds the value left by a 4-byte write over the pattern: 501 gives 0xA5A5A5A5000001F5 and -7
  // gives 0xA5A5A5A5FFFFFFF9. Zeroed or sign-extended high bytes would differ from both.
  auto keptHigh = [](int32_t low) {
    uint64_t v = kInitial;
    std::memcpy(&v, &low, sizeof low);  // little-endian: the low four bytes
    return v;
  };
  struct Case {
    const char* name;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    std::optional<OSStatus> failure;  // a scripted failure of the read
    std::optional<uint64_t> expected;
  };
  // The status 1 row shows that any nonzero status counts as a failure, not just a negative one.
  // The last two rows script nothing: there the simulator itself refuses the read.
  const std::vector<Case> cases = {
      {"pid", kRecorder, kAudioProcessPropertyPID, std::nullopt, keptHigh(501)},
      {"negative pid", kPlayer, kAudioProcessPropertyPID, std::nullopt, keptHigh(-7)},
      {"param error", kRecorder, kAudioProcessPropertyPID, kAudio_ParamError, std::nullopt},
      {"not running", kRecorder, kAudioProcessPropertyPID, kAudioHardwareNotRunningError,
       std::nullopt},
      {"positive status", kRecorder, kAudioProcessPropertyIsRunningInput, 1, std::nullopt},
      {"unknown object", kMissing, kAudioProcessPropertyPID, std::nullopt, std::nullopt},
      {"unknown property", kRecorder, kAudioTapPropertyFormat, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand to drop the failure scripted by the row before and to list the processes
    // again.
    SetUp();
    if (c.failure) sim::failWith("AudioObjectGetPropertyData", *c.failure, c.selector);
    EXPECT_EQ(readValue<uint64_t>(c.object, c.selector, kInitial), c.expected);
  }
}

TEST_F(PropertiesTest, ReadValuePassesTheSizeOfItsTypeAndNoQualifier) {
  // A tap has to exist before its format can be read. Creating one with an empty exclusion list is
  // enough, and the record is then cleared so that it starts with the three reads below.
  CATapDescription description = CATapDescription::stereoGlobalTapButExcludeProcesses({});
  AudioObjectID tap = 0;
  ASSERT_EQ(AudioHardwareCreateProcessTap(description, &tap), 0);
  sim::clearCalls();

  std::optional<AudioStreamBasicDescription> format =
      readValue(tap, kAudioTapPropertyFormat, AudioStreamBasicDescription{});
  std::optional<uint32_t> running = readValue<uint32_t>(kRecorder, kAudioProcessPropertyIsRunningInput, 0);
  // Too small for the 4-byte PID: the call refuses it rather than truncating.
  std::optional<int16_t> tooSmall = readValue<int16_t>(kRecorder, kAudioProcessPropertyPID, 0);

  ASSERT_TRUE(format);
  EXPECT_EQ(format->mSampleRate, 48000);
  EXPECT_EQ(format->mChannelsPerFrame, 2u);
  EXPECT_EQ(running, 1u);
  EXPECT_EQ(tooSmall, std::nullopt);

  std::vector<sim::Call> made = reads();
  ASSERT_EQ(made.size(), 3u);
  // The stream description takes 40 bytes, an 8-byte rate and eight 4-byte integers. The refused
  // 2-byte read is expected too, since the call is made and recorded before it fails.
  const uint32_t sizes[] = {40, 4, 2};
  const AudioObjectID objects[] = {tap, kRecorder, kRecorder};
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(made[i].object, objects[i]);
    EXPECT_EQ(made[i].dataSize, sizes[i]);
    EXPECT_EQ(made[i].qualifierSize, 0u);
    EXPECT_TRUE(made[i].qualifier.empty());
    EXPECT_EQ(made[i].address.mScope, kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(made[i].address.mElement, 0u);
  }
}

// A null reference and an empty string are different answers: the first gives no value, the second
// gives a string of length zero. Callers can therefore tell a process without a bundle ID from one
// whose ID is blank.
TEST_F(PropertiesTest, ReadStringCopiesReleasesAndTellsNullFromEmpty) {
  struct Case {
    const char* name;
    std::optional<std::string> bundle;  // of the process read
    std::optional<OSStatus> failure;
    std::optional<std::string> expected;
  };
  // The non-ASCII row holds a two-byte and a three-byte UTF-8 sequence, so a copy sized by the
  // number of characters instead of bytes would come out short.
  const std::vector<Case> cases = {
      {"text", "com.example.recorder", std::nullopt, "com.example.recorder"},
      {"non-ASCII", "org.d\xC3\xA9mo.\xE6\x97\xA5", std::nullopt, "org.d\xC3\xA9mo.\xE6\x97\xA5"},
      {"empty", "", std::nullopt, ""},
      {"null reference", std::nullopt, std::nullopt, std::nullopt},
      {"failed read", "com.example.recorder", kAudioHardwareUnknownPropertyError, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    sim::setProcesses({{kRecorder, 501, c.bundle, 1}});
    if (c.failure) sim::failWith("AudioObjectGetPropertyData", *c.failure);
    // Counted after the processes are set up, so the comparison below covers just the read. An
    // equal count afterwards means that the string handed out was released, and that the null and
    // failed rows released nothing they did not own.
    size_t live = CFStringLiveCount();

    EXPECT_EQ(readString(kRecorder, kAudioProcessPropertyBundleID), c.expected);

    EXPECT_EQ(CFStringLiveCount(), live);
    std::vector<sim::Call> made = reads();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].object, kRecorder);
    EXPECT_EQ(made[0].address.mSelector, kAudioProcessPropertyBundleID);
    // The property yields a reference, so the size is that of a pointer and does not depend on the
    // length of the text.
    EXPECT_EQ(made[0].dataSize, sizeof(CFStringRef));
    EXPECT_EQ(made[0].qualifierSize, 0u);
  }
}

// The list is read in two calls: one asks for the size in bytes, the next fetches that much. The
// rows break or distort either call and check both the resulting list and whether the second call
// was made at all.
TEST_F(PropertiesTest, ReadListAsksForTheSizeThenReadsWholeObjects) {
  struct Case {
    const char* name;
    std::vector<AudioObjectID> listed;
    std::function<void()> script;
    std::vector<AudioObjectID> expected;
    std::optional<uint32_t> readSize;  // data size of the second call; none: no second call
  };
  // Builds a script instead of running it, because the failure must be set after the row's reset.
  // Limiting it to the process list selector leaves other properties readable.
  auto fail = [](const char* function) {
    return [function] {
      sim::failWith(function, kAudioHardwareBadObjectError, kAudioHardwarePropertyProcessObjectList);
    };
  };
  auto reportSize = [](uint32_t size) {
    return [size] { sim::reportDataSize(kAudioHardwarePropertyProcessObjectList, size); };
  };
  // An object takes 4 bytes, so two objects ask for 8, and a size of 1 to 3 bytes holds no whole
  // object and ends without a read. In the last row three objects are sized at 12 bytes but one is
  // delivered: the list keeps its three entries, and the two that were not written stay 0.
  const std::vector<Case> cases = {
      {"two objects", {kRecorder, kPlayer}, nullptr, {kRecorder, kPlayer}, 8},
      {"none", {}, nullptr, {}, std::nullopt},
      {"size query fails", {kRecorder}, fail("AudioObjectGetPropertyDataSize"), {}, std::nullopt},
      {"1 byte", {kRecorder}, reportSize(1), {}, std::nullopt},
      {"2 bytes", {kRecorder}, reportSize(2), {}, std::nullopt},
      {"3 bytes", {kRecorder}, reportSize(3), {}, std::nullopt},
      // Rounded down: the read never gets more room than the list has.
      {"7 bytes", {kRecorder, kPlayer}, reportSize(7), {kRecorder}, 4},
      {"read fails", {kRecorder, kPlayer}, fail("AudioObjectGetPropertyData"), {}, 8},
      {"shrank to one",
       {kRecorder, kPlayer, kBrowser},
       [] { sim::shrinkProcessListAfterSizeQuery(1); },
       {kRecorder, 0, 0},
       12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::reset();
    std::vector<sim::Process> processes;
    // Just the object matters here; the pid, bundle ID and flag are filler.
    for (AudioObjectID object : c.listed) processes.push_back({object, 1, "x", 0});
    sim::setProcesses(processes);
    // Runs after the reset, which would otherwise wipe the script. Rows with a null script leave
    // the simulator answering normally.
    if (c.script) c.script();

    EXPECT_EQ(readList(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList),
              c.expected);

    std::vector<sim::Call> sized = reads("AudioObjectGetPropertyDataSize");
    ASSERT_EQ(sized.size(), 1u);
    EXPECT_EQ(sized[0].object, kAudioObjectSystemObject);
    EXPECT_EQ(sized[0].qualifierSize, 0u);
    std::vector<sim::Call> read = reads();
    // This must stop the test on a mismatch, since read[0] is used below.
    ASSERT_EQ(read.size(), c.readSize ? 1u : 0u);
    if (c.readSize) {
      EXPECT_EQ(read[0].dataSize, *c.readSize);
      EXPECT_EQ(read[0].qualifierSize, 0u);
      EXPECT_EQ(read[0].address.mSelector, kAudioHardwarePropertyProcessObjectList);
    }
  }
}

// The pid travels as the qualifier of the read and the object comes back as its data, so both are
// checked at 4 bytes.
TEST_F(PropertiesTest, ProcessObjectTranslatesThePidOnTheSystemObject) {
  struct Case {
    const char* name;
    int32_t pid;
    std::optional<OSStatus> failure;
    std::optional<AudioObjectID> expected;
  };
  // For a pid without a process the call succeeds and answers object 0, so success alone is not
  // enough: processObject has to turn that 0 into no value. Pid 0 is passed on like any other
  // instead of being refused beforehand.
  const std::vector<Case> cases = {
      {"listed", 502, std::nullopt, kBrowser},
      {"negative pid", -7, std::nullopt, kPlayer},
      {"answered with object 0", 4242, std::nullopt, std::nullopt},
      {"pid 0 unlisted", 0, std::nullopt, std::nullopt},
      {"failed", 501, kAudioHardwareNotRunningError, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.failure)
      sim::failWith("AudioObjectGetPropertyData", *c.failure,
                    kAudioHardwarePropertyTranslatePIDToProcessObject);

    EXPECT_EQ(processObject(c.pid), c.expected);

    std::vector<sim::Call> made = reads();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].object, kAudioObjectSystemObject);
    EXPECT_EQ(made[0].address.mSelector, kAudioHardwarePropertyTranslatePIDToProcessObject);
    EXPECT_EQ(made[0].address.mScope, kAudioObjectPropertyScopeGlobal);
    EXPECT_EQ(made[0].dataSize, 4u);
    ASSERT_EQ(made[0].qualifierSize, 4u);
    // The qualifier was recorded as raw bytes, so its length is asserted before four bytes are
    // copied out. Comparing as a signed number lets -7 come back as -7.
    int32_t passed = 0;
    ASSERT_EQ(made[0].qualifier.size(), sizeof passed);
    std::memcpy(&passed, made[0].qualifier.data(), sizeof passed);
    EXPECT_EQ(passed, c.pid);
  }
}

}  // namespace
}  // namespace vep
