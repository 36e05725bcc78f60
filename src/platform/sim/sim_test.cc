// SPDX-License-Identifier: MIT
#include "platform/sim/sim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Scripted IDs stay below 1000, where the IDs of made objects start, and away from 1, the system
// object.
constexpr AudioObjectID kRecorder = 10;
constexpr AudioObjectID kSpeakers = 20;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state is shared by the whole process, so each test starts by emptying it. This has to
    // come first, as it would wipe the process and the device set below.
    sim::reset();
    sim::setProcesses({{kRecorder, 501, "com.example.recorder", 1}});
    sim::setDefaultOutputDevice({kSpeakers, "speakers-uid"});
  }
  // Also lets go of delivery threads that are still running when a failed ASSERT leaves a test
  // before its own cleanup.
  void TearDown() override { sim::reset(); }

  // Besides returning the tap, this stores its UUID for aggregate(), so a test calls makeTap()
  // before it builds a description.
  AudioObjectID makeTap() {
    CATapDescription description = CATapDescription::stereoGlobalTapButExcludeProcesses({});
    AudioObjectID tap = 0;
    EXPECT_EQ(AudioHardwareCreateProcessTap(description, &tap), 0);
    tapUID_ = description.UUID().UUIDString();
    return tap;
  }

  // The description the tool makes, with a main sub-device.
  Value aggregate(std::string uid = "device-uid") const {
    // The description refers to the tap by UUID text, not by object ID, so it always means the tap
    // made last.
    Value tap;
    tap.set(kAudioSubTapDriftCompensationKey, true);
    tap.set(kAudioSubTapUIDKey, tapUID_);
    // The same UID appears as the main sub-device and in the sub-device list, since a main device
    // missing from the list is refused.
    Value sub;
    sub.set(kAudioSubDeviceUIDKey, "speakers-uid");
    Value d;
    d.set(kAudioAggregateDeviceNameKey, "Vep system sound");
    d.set(kAudioAggregateDeviceUIDKey, std::move(uid));
    d.set(kAudioAggregateDeviceIsPrivateKey, true);
    d.set(kAudioAggregateDeviceIsStackedKey, false);
    d.set(kAudioAggregateDeviceTapAutoStartKey, true);
    d.set(kAudioAggregateDeviceTapListKey, Value::Array{tap});
    d.set(kAudioAggregateDeviceMainSubDeviceKey, "speakers-uid");
    d.set(kAudioAggregateDeviceSubDeviceListKey, Value::Array{sub});
    return d;
  }

  std::string tapUID_;
};

// Copies every top-level entry but one into a new dictionary. Nested dictionaries are not
// searched, and a key that is absent gives an equal copy.
Value without(const Value& d, const char* key) {
  Value out;
  for (const Value::Entry& entry : d.dictionary())
    if (entry.key != key) out.set(entry.key, entry.value);
  return out;
}

// Takes d by value, so the description passed in stays as it was and can serve further cases. It
// is used both to replace an entry and to add an unexpected one.
Value with(Value d, const char* key, Value value) {
  d.set(key, std::move(value));
  return d;
}

TEST_F(SimTest, PropertyReadsAnswerLikeCoreAudio) {
  struct Case {
    const char* name;
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    std::vector<uint8_t> qualifier;
    uint32_t room;
    OSStatus status;
    uint32_t written;  // *ioDataSize afterwards, on success
  };
  // The PID in little-endian order: 0xF5 + 0x01 * 256 = 245 + 256 = 501, the recorder's PID from
  // SetUp().
  const std::vector<uint8_t> pid501 = {0xF5, 0x01, 0, 0};
  // Room is varied around the true size: a PID needs 4 bytes, so 3 fails, while 16 succeeds and
  // reports 4. The list case offers 6 bytes to one 4-byte object. Strings expect 8, the size of a
  // pointer on a 64-bit platform.
  const std::vector<Case> cases = {
      {"pid", kRecorder, kAudioProcessPropertyPID, {}, 4, 0, 4},
      {"more room than needed", kRecorder, kAudioProcessPropertyPID, {}, 16, 0, 4},
      {"too little room", kRecorder, kAudioProcessPropertyPID, {}, 3, kAudioHardwareBadPropertySizeError, 0},
      {"string", kRecorder, kAudioProcessPropertyBundleID, {}, 8, 0, 8},
      {"device uid", kSpeakers, kAudioDevicePropertyDeviceUID, {}, 8, 0, 8},
      {"unknown object", 77, kAudioProcessPropertyPID, {}, 4, kAudioHardwareBadObjectError, 0},
      {"object 0", 0, kAudioProcessPropertyPID, {}, 4, kAudioHardwareBadObjectError, 0},
      {"not a process property", kSpeakers, kAudioProcessPropertyPID, {}, 4, kAudioHardwareUnknownPropertyError, 0},
      {"translate", 1, kAudioHardwarePropertyTranslatePIDToProcessObject, pid501, 4, 0, 4},
      {"translate without pid", 1, kAudioHardwarePropertyTranslatePIDToProcessObject, {}, 4, kAudio_ParamError, 0},
      {"translate short pid", 1, kAudioHardwarePropertyTranslatePIDToProcessObject, {1, 0}, 4, kAudio_ParamError, 0},
      {"list, room for one", 1, kAudioHardwarePropertyProcessObjectList, {}, 6, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioObjectPropertyAddress where{c.selector, kAudioObjectPropertyScopeGlobal, 0};
    // As large as the biggest room in the table; a case that offers more needs a larger buffer.
    uint8_t buffer[16] = {};
    uint32_t size = c.room;
    OSStatus status = AudioObjectGetPropertyData(c.object, &where, uint32_t(c.qualifier.size()),
                                                 c.qualifier.empty() ? nullptr : c.qualifier.data(),
                                                 &size, buffer);
    EXPECT_EQ(status, c.status);
    // A failed read has to leave the size alone, so "too little room" still expects 3 afterwards.
    EXPECT_EQ(size, c.status == 0 ? c.written : c.room);
    // String reads are recognised by their 8 written bytes, as the other successful cases write 4.
    // The read created the string, so the test has to release it.
    if (status == 0 && c.written == sizeof(CFStringRef) &&
        c.selector != kAudioHardwarePropertyTranslatePIDToProcessObject) {
      CFStringRef string;
      std::memcpy(&string, buffer, sizeof string);
      CFRelease(string);
    }
  }
}

// The newest rule names object 99, so reading the recorder's PID passes over it and hits the
// second rule. The running-input read matches neither selector and falls back to the first,
// general rule.
TEST_F(SimTest, NewestMatchingRuleWins) {
  sim::failWith("AudioObjectGetPropertyData", kAudioHardwareNotRunningError);
  sim::failWith("AudioObjectGetPropertyData", kAudio_ParamError, kAudioProcessPropertyPID, kRecorder);
  sim::failWith("AudioObjectGetPropertyData", kAudioHardwareBadObjectError, kAudioProcessPropertyPID, 99);
  AudioObjectPropertyAddress pid{kAudioProcessPropertyPID, kAudioObjectPropertyScopeGlobal, 0};
  AudioObjectPropertyAddress running{kAudioProcessPropertyIsRunningInput,
                                     kAudioObjectPropertyScopeGlobal, 0};
  uint32_t value = 0, size = 4;
  EXPECT_EQ(AudioObjectGetPropertyData(kRecorder, &pid, 0, nullptr, &size, &value), kAudio_ParamError);
  EXPECT_EQ(AudioObjectGetPropertyData(kRecorder, &running, 0, nullptr, &size, &value),
            kAudioHardwareNotRunningError);
  // The rules name the read call only, so the size query goes through and reports the PID's real
  // size.
  EXPECT_EQ(AudioObjectGetPropertyDataSize(kRecorder, &pid, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 4u);
}

TEST_F(SimTest, AggregateDescriptionIsChecked) {
  // Needed before aggregate(), which would otherwise describe a tap with an empty UID.
  makeTap();
  const Value good = aggregate();
  Value unknownTap;
  // Well-formed UUID text that belongs to no tap, so the refusal is about existence and not about
  // form.
  unknownTap.set(kAudioSubTapUIDKey, "00000000-0000-4000-8000-000000000000");
  // Starts from the valid tap entry and changes only the drift value, so nothing else in it can
  // cause the refusal.
  Value driftText = good.find(kAudioAggregateDeviceTapListKey)->array()[0];
  driftText.set(kAudioSubTapDriftCompensationKey, "yes");
  struct Case {
    const char* name;
    Value description;
    OSStatus status;
  };
  // The failing dictionaries depart from the good one in a single key, which ties each refusal to
  // one rule. Leaving out the main sub-device takes two removals, because either key without the
  // other is refused, as later cases check.
  const std::vector<Case> cases = {
      {"with main sub-device", good, 0},
      {"without main sub-device",
       without(without(good, kAudioAggregateDeviceMainSubDeviceKey),
               kAudioAggregateDeviceSubDeviceListKey),
       0},
      {"not a dictionary", Value(Value::Array{}), kAudioHardwareIllegalOperationError},
      {"no name", without(good, kAudioAggregateDeviceNameKey), kAudioHardwareIllegalOperationError},
      {"uid not text", with(good, kAudioAggregateDeviceUIDKey, true), kAudioHardwareIllegalOperationError},
      {"private not Boolean", with(good, kAudioAggregateDeviceIsPrivateKey, "yes"),
       kAudioHardwareIllegalOperationError},
      {"no stacked", without(good, kAudioAggregateDeviceIsStackedKey), kAudioHardwareIllegalOperationError},
      {"no tap auto-start", without(good, kAudioAggregateDeviceTapAutoStartKey),
       kAudioHardwareIllegalOperationError},
      {"misspelt key", with(good, "tapAutoStart", true), kAudioHardwareIllegalOperationError},
      {"no taps", with(good, kAudioAggregateDeviceTapListKey, Value::Array{}),
       kAudioHardwareIllegalOperationError},
      {"tap that does not exist", with(good, kAudioAggregateDeviceTapListKey, Value::Array{unknownTap}),
       kAudioHardwareIllegalOperationError},
      {"drift not Boolean", with(good, kAudioAggregateDeviceTapListKey, Value::Array{driftText}),
       kAudioHardwareIllegalOperationError},
      {"main without sub-devices", without(good, kAudioAggregateDeviceSubDeviceListKey),
       kAudioHardwareIllegalOperationError},
      {"sub-devices without main", without(good, kAudioAggregateDeviceMainSubDeviceKey),
       kAudioHardwareIllegalOperationError},
      {"main not a sub-device", with(good, kAudioAggregateDeviceMainSubDeviceKey, "other-uid"),
       kAudioHardwareIllegalOperationError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioObjectID device = 0;
    EXPECT_EQ(AudioHardwareCreateAggregateDevice(c.description, &device), c.status);
    // Removes the device before the next case, which may use the same UID and would be refused
    // while this one exists.
    if (device != 0) {
      EXPECT_GE(device, 1000u);
      EXPECT_EQ(AudioHardwareDestroyAggregateDevice(device), 0);
    }
  }
  // Creates from one description twice while the first device is still there, so the repeated UID
  // is the only reason for the second to fail. The second destroy then shows that the ID is no
  // longer known.
  AudioObjectID first = 0, second = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(good, &first), 0);
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(good, &second), kAudioHardwareIllegalOperationError)
      << "a device UID names one device";
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(first), 0);
  EXPECT_EQ(AudioHardwareDestroyAggregateDevice(first), kAudioHardwareBadObjectError);
}

// Collects the cycles an IO block receives.
struct Received {
  // Guards both vectors: the IO block appends to them on its queue while the test's thread reads
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint32_t>> sizes;  // per cycle: each buffer's byte size
  std::vector<uint8_t> firstBytes;           // per cycle: the first sample byte

  // The condition is tested before waiting, so cycles that have already arrived return at once. If
  // delivery stalls, the result is false after 10 seconds instead of a test that hangs.
  bool waitFor(size_t cycles) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return sizes.size() >= cycles; });
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes.size();
  }
};

TEST_F(SimTest, CyclesArriveInOrderInTheTapFormat) {
  struct Case {
    const char* name;
    uint32_t flags;
    // Ten frames of two 4-byte channels are 10 * 2 * 4 = 80 bytes in one interleaved buffer, or 10
    // * 4 = 40 bytes in each of two buffers.
    std::vector<uint32_t> sizes;  // of the buffers of 10 frames
  };
  const std::vector<Case> cases = {
      {"interleaved", kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, {80}},
      {"non-interleaved",
       kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved,
       {40, 40}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture prepares the system once per test, not per case, so the second case needs its
    // own clean start before it makes a device with the same UID.
    SetUp();
    AudioStreamBasicDescription format = sim::defaultTapFormat();
    format.mFormatFlags = c.flags;
    // Without interleaving, a frame's byte count covers a single channel, which is 4 bytes here
    // instead of 8.
    if (c.flags & kAudioFormatFlagIsNonInterleaved) format.mBytesPerFrame = 4;
    // Set before makeTap(), because a new format applies only to taps made after it.
    sim::setTapFormat(format);
    makeTap();
    AudioObjectID device = 0;
    ASSERT_EQ(AudioHardwareCreateAggregateDevice(aggregate(), &device), 0);
    // Three cycles, 1 ms apart, of 10 frames each. The fill writes cycle + 1 into the first byte,
    // so even the first cycle differs from silence and the order can be read back as 1, 2, 3.
    sim::setCyclePlan({3, 0.001, 10, [](uint64_t cycle, AudioBufferList* list) {
                         static_cast<uint8_t*>(list->mBuffers[0].mData)[0] = uint8_t(cycle + 1);
                       }});
    // The block captures this by reference, so the proc is stopped and destroyed before the loop
    // body ends and takes it away.
    Received received;
    AudioDeviceIOProcID proc = nullptr;
    ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                  &proc, device, DispatchQueue::serial("sim.test"),
                  [&](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                      AudioBufferList*, const AudioTimeStamp*) {
                    std::vector<uint32_t> sizes;
                    for (uint32_t i = 0; i < in->mNumberBuffers; ++i)
                      sizes.push_back(in->mBuffers[i].mDataByteSize);
                    // Both vectors grow under one lock, so once waitFor() has counted three sizes,
                    // the three first bytes are there as well.
                    std::lock_guard<std::mutex> lock(received.mutex);
                    received.sizes.push_back(sizes);
                    received.firstBytes.push_back(
                        static_cast<const uint8_t*>(in->mBuffers[0].mData)[0]);
                    received.changed.notify_all();
                  }),
              0);
    ASSERT_EQ(AudioDeviceStart(device, proc), 0);
    ASSERT_TRUE(received.waitFor(3));
    EXPECT_EQ(AudioDeviceStop(device, proc), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(device, proc), 0);
    std::lock_guard<std::mutex> lock(received.mutex);
    EXPECT_EQ(received.sizes, std::vector<std::vector<uint32_t>>(3, c.sizes));
    EXPECT_EQ(received.firstBytes, (std::vector<uint8_t>{1, 2, 3}));
  }
}

// The tool stops its device from inside the IO block when a write fails.
TEST_F(SimTest, StopFromInsideTheBlockEndsDelivery) {
  makeTap();
  AudioObjectID device = 0;
  ASSERT_EQ(AudioHardwareCreateAggregateDevice(aggregate(), &device), 0);
  // A negative count never runs out, so only the stop inside the block can end delivery. No fill
  // is given, as the content does not matter here.
  sim::setCyclePlan({-1, 0.001, 8, nullptr});
  Received received;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, device, DispatchQueue::serial("sim.stop"),
                [&](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                    AudioBufferList*, const AudioTimeStamp*) {
                  // The lock is held through the stop and the destroy below. Both are called while
                  // this block is still running, so neither may wait for it to finish.
                  std::lock_guard<std::mutex> lock(received.mutex);
                  received.sizes.push_back({});
                  // Tests for exactly 2, so the stop and the destroy are issued once.
                  if (received.sizes.size() == 2) {
                    AudioDeviceStop(device, proc);
                    AudioDeviceDestroyIOProcID(device, proc);
                  }
                  received.changed.notify_all();
                }),
            0);
  ASSERT_EQ(AudioDeviceStart(device, proc), 0);
  ASSERT_TRUE(received.waitFor(2));
  // Cycles queued before the stop are dropped, and none follow.
  usleep(50 * 1000);
  // The 50 ms pause spans about 50 periods of 1 ms, so delivery that had carried on would have
  // pushed the count past 2.
  EXPECT_EQ(received.count(), 2u);
  // The block has destroyed the proc by now, so its ID is no longer found even though the device
  // still exists.
  EXPECT_EQ(AudioDeviceStart(device, proc), kAudioHardwareBadObjectError);
  // No object 4321 was made or scripted, so creating a proc on it has to fail.
  EXPECT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                &proc, 4321, DispatchQueue::serial("sim.none"),
                [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                   AudioBufferList*, const AudioTimeStamp*) {}),
            kAudioHardwareBadObjectError);
}

}  // namespace
