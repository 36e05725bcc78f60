// SPDX-License-Identifier: MIT
#include "capture/tap.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "audio_object/properties.h"
#include "platform/sim/sim.h"

namespace vep {
namespace {

// Starts real Tap objects inside the test process against the simulated audio system and reads
// back what they asked of it. A test first scripts the simulation (process objects, output device,
// tap format, failures), then starts a Tap, and only then looks at the taps, capture devices and
// calls that were recorded. The simulation's state is shared by the whole process, so the fixture
// resets it before each test, and tests with a table of cases reset it again before each case.
constexpr AudioObjectID kHostObject = 5;
constexpr AudioObjectID kOwnObject = 7;
constexpr int32_t kHostPid = 4242;

class TapStart : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    system = kAudioObjectSystemObject;
  }

  // Starts a Tap excluding pid; no IO cycles are delivered.
  std::shared_ptr<Tap> started(int32_t pid) {
    std::shared_ptr<Tap> tap = Tap::make();
    tap->start(pid);
    return tap;
  }

  // The list is held in the fixture so that the returned reference stays valid after the call. The
  // next call replaces the list and with it whatever an earlier reference pointed to.
  const Value& aggregate() {
    aggregates_ = sim::createdAggregateDevices();
    EXPECT_FALSE(aggregates_.empty());
    return aggregates_.back();
  }

  std::vector<Value> aggregates_;
};

// Keeps the dictionary's own order, so a comparison also checks the order of the set() calls in
// aggregateDescription().
std::vector<std::string> keysOf(const Value& dictionary) {
  std::vector<std::string> keys;
  for (const Value::Entry& entry : dictionary.dictionary()) keys.push_back(entry.key);
  return keys;
}

// Accepts the 8-4-4-4-12 form in upper case: 32 digits and 4 hyphens make the 36 characters, which
// puts the hyphens at indexes 8, 13, 18 and 23. Lower-case digits fail.
bool isCanonicalUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (hyphen ? c != '-' : !(std::isdigit(c) || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// start() looks up the given PID first and its own second, and leaves out a PID without a process
// object. It does not merge duplicates, so its own PID as argument lists object 7 twice. With no
// objects at all the exclusion list is empty and the tap is still made.
TEST_F(TapStart, ExcludesTheGivenProcessThenItself) {
  struct Case {
    const char* name;
    std::vector<sim::Process> processes;
    int32_t pid;
    std::vector<AudioObjectID> excluded;
  };
  const int32_t self = getpid();
  const std::vector<Case> cases = {
      {"host and self", {{kHostObject, kHostPid, "host", 0}, {kOwnObject, self, "", 0}}, kHostPid,
       {kHostObject, kOwnObject}},
      {"pid 0 has no object", {{kOwnObject, self, "", 0}}, 0, {kOwnObject}},
      {"own pid given: twice", {{kOwnObject, self, "", 0}}, self, {kOwnObject, kOwnObject}},
      {"neither has an object", {{kHostObject, 99, "other", 0}}, kHostPid, {}},
  };
  for (const Case& c : cases) {
    // Without this the taps of earlier cases would still be listed and the count below would not
    // be 1.
    sim::reset();
    sim::setProcesses(c.processes);
    started(c.pid);
    std::vector<CATapDescription> taps = sim::createdTaps();
    ASSERT_EQ(taps.size(), 1u) << c.name;
    EXPECT_EQ(taps[0].processes(), c.excluded) << c.name;
    EXPECT_TRUE(taps[0].isExclusive()) << c.name;
    EXPECT_TRUE(taps[0].isStereo()) << c.name;
  }
}

TEST_F(TapStart, MakesAPrivateAudibleTapNamedLikeTheDevice) {
  started(0);
  CATapDescription tap = sim::createdTaps().back();
  EXPECT_EQ(tap.name(), "Vep system sound");
  EXPECT_TRUE(tap.isPrivate());
  EXPECT_EQ(tap.muteBehavior(), CATapUnmuted);
  EXPECT_EQ(aggregate().find("name")->string(), "Vep system sound");
}

TEST_F(TapStart, DescribesTheCaptureDeviceWithOrWithoutTheDefaultOutput) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::optional<std::string> master;
  };
  const std::vector<Case> cases = {
      {"no default output device", [] {}, std::nullopt},
      {"device with a UID", [] { sim::setDefaultOutputDevice({30, "speaker-uid"}); }, "speaker-uid"},
      {"device with an empty UID", [] { sim::setDefaultOutputDevice({30, ""}); }, ""},
      {"device with a null UID", [] { sim::setDefaultOutputDevice({30, std::nullopt}); },
       std::nullopt},
      {"UID read fails",
       [] {
         // Failing this one selector lets the device lookup succeed, so start() gets as far as
         // asking for the UID. The next case fails one read earlier. Both end without the keys for
         // an output device.
         sim::setDefaultOutputDevice({30, "speaker-uid"});
         sim::failWith("AudioObjectGetPropertyData", kAudioHardwareUnknownPropertyError,
                       kAudioDevicePropertyDeviceUID);
       },
       std::nullopt},
      {"device read fails",
       [] {
         sim::setDefaultOutputDevice({30, "speaker-uid"});
         sim::failWith("AudioObjectGetPropertyData", kAudioHardwareBadObjectError,
                       kAudioHardwarePropertyDefaultSystemOutputDevice);
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    sim::reset();
    c.script();
    started(0);
    const Value& device = aggregate();
    std::vector<std::string> keys = {"name", "uid", "private", "stacked", "tapautostart", "taps"};
    if (c.master) keys.insert(keys.end(), {"master", "subdevices"});
    EXPECT_EQ(keysOf(device), keys) << c.name;
    EXPECT_TRUE(device.find("private")->boolean()) << c.name;
    EXPECT_FALSE(device.find("stacked")->boolean()) << c.name;
    EXPECT_TRUE(device.find("tapautostart")->boolean()) << c.name;

    const Value::Array& taps = device.find("taps")->array();
    ASSERT_EQ(taps.size(), 1u) << c.name;
    EXPECT_EQ(keysOf(taps[0]), (std::vector<std::string>{"drift", "uid"})) << c.name;
    EXPECT_TRUE(taps[0].find("drift")->boolean()) << c.name;
    // The device refers to its tap by this UID, so it has to be the UUID set on the tap, while the
    // device's own UID below is a second random one.
    EXPECT_EQ(taps[0].find("uid")->string(), sim::createdTaps().back().UUID().UUIDString())
        << c.name;

    const std::string& uid = device.find("uid")->string();
    EXPECT_TRUE(isCanonicalUUID(uid)) << uid;
    EXPECT_NE(uid, taps[0].find("uid")->string()) << c.name;

    if (c.master) {
      EXPECT_EQ(device.find("master")->string(), *c.master) << c.name;
      const Value::Array& subdevices = device.find("subdevices")->array();
      ASSERT_EQ(subdevices.size(), 1u) << c.name;
      EXPECT_EQ(keysOf(subdevices[0]), std::vector<std::string>{"uid"}) << c.name;
      EXPECT_EQ(subdevices[0].find("uid")->string(), *c.master) << c.name;
    }
  }
}

TEST_F(TapStart, UsesFreshIdentifiersEveryTime) {
  started(0);
  started(0);
  std::vector<CATapDescription> taps = sim::createdTaps();
  std::vector<Value> devices = sim::createdAggregateDevices();
  ASSERT_EQ(taps.size(), 2u);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_FALSE(taps[0].UUID() == taps[1].UUID());
  EXPECT_NE(devices[0].find("uid")->string(), devices[1].find("uid")->string());
  EXPECT_TRUE(isCanonicalUUID(taps[0].UUID().UUIDString()));
}

TEST_F(TapStart, ReadsTheTapFormatAndConvertsTo48kStereoInt16) {
  std::shared_ptr<Tap> tap = started(0);
  ASSERT_TRUE(tap->inFormat);
  EXPECT_EQ(tap->inFormat->sampleRate(), 48000.0);
  EXPECT_TRUE(tap->converter);
  EXPECT_EQ(tap->outFormat->commonFormat(), AVAudioPCMFormatInt16);
  EXPECT_EQ(tap->outFormat->sampleRate(), 48000.0);
  EXPECT_EQ(tap->outFormat->channelCount(), 2u);

  for (const sim::Call& call : sim::calls()) {
    if (call.address.mSelector != kAudioTapPropertyFormat) continue;
    EXPECT_EQ(call.object, tap->tapID);
    // Forty bytes is one AudioStreamBasicDescription: an 8-byte sample rate and eight 4-byte
    // fields.
    EXPECT_EQ(call.dataSize, 40u);
    EXPECT_EQ(call.qualifierSize, 0u);
  }
}

// start() does not count a missing converter as a failure, so the later steps still run, which the
// IO proc at the end shows.
TEST_F(TapStart, RunsOnWithoutAConverterForAnUnconvertibleFormat) {
  AudioStreamBasicDescription format = sim::defaultTapFormat();
  format.mChannelsPerFrame = 3;
  format.mBytesPerFrame = format.mBytesPerPacket = 12;
  sim::setTapFormat(format);
  std::shared_ptr<Tap> tap = started(0);
  EXPECT_TRUE(tap->inFormat);
  EXPECT_FALSE(tap->converter);
  EXPECT_NE(tap->procID, nullptr);
}

std::vector<std::string> functionsCalled() {
  std::vector<std::string> names;
  for (const sim::Call& call : sim::calls()) names.push_back(call.function);
  return names;
}

// The IO proc runs on the device and the device carries the tap, so each goes before what it
// depends on. stop() leaves the IDs as they are, so the second round makes the same four calls
// with the same IDs.
TEST_F(TapStart, StopTakesDownInReverseOrderAndRepeatsOnAStaleTap) {
  std::shared_ptr<Tap> tap = started(0);
  const std::vector<std::string> teardown = {
      "AudioDeviceStop", "AudioDeviceDestroyIOProcID", "AudioHardwareDestroyAggregateDevice",
      "AudioHardwareDestroyProcessTap"};
  for (int round = 0; round < 2; ++round) {
    sim::clearCalls();
    tap->stop();
    EXPECT_EQ(functionsCalled(), teardown) << "round " << round;
    std::vector<sim::Call> calls = sim::calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].object, tap->aggregateID);
    EXPECT_EQ(calls[0].procID, tap->procID);
    EXPECT_EQ(calls[1].procID, tap->procID);
    EXPECT_EQ(calls[2].object, tap->aggregateID);
    EXPECT_EQ(calls[3].object, tap->tapID);
  }
}

// A Tap that was never started has a null procID and two unknown object IDs, and stop() checks
// each before it makes a call for it.
TEST(TapStop, MakesNoCallBeforeStart) {
  sim::reset();
  sim::clearCalls();
  Tap::make()->stop();
  EXPECT_TRUE(sim::calls().empty());
}

}  // namespace
}  // namespace vep
