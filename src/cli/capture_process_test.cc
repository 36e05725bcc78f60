// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "support/child_process.h"
#include "support/run_tool.h"

namespace {

// Runs the whole tool in child processes on the simulated audio system and judges it from outside,
// by its standard output, its standard error and its exit status. Each test spawns a child whose
// code scripts the simulation before the tool starts; the parent then reads the pipes, may trigger
// an end, and waits for the status. The samples are a function of the frame number, so the parent
// can work out the exact bytes to expect by itself. A test that needs several children calls
// TearDown() between them, since the fixture tracks one at a time.
constexpr uint32_t kFrames = 480;
// Two channels of 2 bytes each: 1920 bytes a cycle.
constexpr size_t kCycleBytes = kFrames * 4;
const std::string kReady48k = "ready 48000 Hz\n";

// A recognisable sample for every frame of the stream, exact in 16 bits,
// with a clipped one now and then.
float leftSample(uint64_t frame) {
  // Frame 0 is one of the clipped ones. Frame 1 gives (7 - 32768) / 32768, which toInt16 turns
  // back into -32761; dividing by a power of two loses nothing.
  if (frame % 97 == 0) return 1.5f;
  return float(int32_t((frame * 7) % 65536) - 32768) / 32768.0f;
}
float rightSample(uint64_t frame) {
  if (frame % 89 == 0) return -2.0f;
  return -float((frame * 3) % 32768) / 32768.0f;
}
// Both ends clip, unevenly, as 16 bits reach down to -32768 but up only to 32767: 1.5 becomes
// 32767 and -2.0 becomes -32768.
int16_t toInt16(float x) {
  if (x >= 1.0f) return 32767;
  if (x <= -1.0f) return -32768;
  return int16_t(x * 32768.0f);
}

void fillCycle(uint64_t cycle, AudioBufferList* list) {
  float* samples = static_cast<float*>(list->mBuffers[0].mData);
  for (uint32_t i = 0; i < kFrames; ++i) {
    // Frames are numbered across the whole stream: cycle 2 starts at frame 960. A lost or repeated
    // cycle therefore changes the bytes.
    uint64_t frame = cycle * kFrames + i;
    samples[2 * i] = leftSample(frame);
    samples[2 * i + 1] = rightSample(frame);
  }
}

std::string expectedCycle(uint64_t cycle) {
  std::string bytes;
  for (uint32_t i = 0; i < kFrames; ++i) {
    uint64_t frame = cycle * kFrames + i;
    for (int16_t s : {toInt16(leftSample(frame)), toInt16(rightSample(frame))}) {
      // Low byte first. The cast to unsigned keeps the sign from spreading in the shift: -32761 is
      // 0x8007 and goes out as 07 80.
      bytes.push_back(char(uint16_t(s) & 0xFF));
      bytes.push_back(char(uint16_t(s) >> 8));
    }
  }
  return bytes;
}

// A capture of the simulated system, delivering cycles for ever.
void captureWith(std::function<void()> script, std::string pid = "0") {
  sim::reset();
  // Set before script() runs, so that a script can put its own plan in place.
  sim::setCyclePlan({-1, 0.005, kFrames, fillCycle});
  script();
  test::runTool({"vepaudio", "tap", pid});
}

struct Capture : ::testing::Test {
  void TearDown() override {
    // A result of 0 means the child still runs. One that has already been waited for gives -1, so
    // its old PID gets no signal.
    if (child.pid > 0 && waitpid(child.pid, nullptr, WNOHANG) == 0) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, nullptr, 0);
    }
    test::closeFd(child.in);
    test::closeFd(child.out);
    test::closeFd(child.err);
  }
  // Reaps the child if it has ended, and its status is then lost to a later wait; call it where
  // the child is expected to run.
  bool stillRunning() { return waitpid(child.pid, nullptr, WNOHANG) == 0; }
  // Samples may flow before the stop triggers are armed; until then SIGTERM
  // and SIGINT keep their default action.
  bool armed() { return test::waitUntilCaught(child.pid, {SIGTERM, SIGINT}); }
  test::Child child;
};

TEST_F(Capture, SetupFailuresEndWithTheirMessageAndStatus2) {
  struct Case {
    std::function<void()> script;
    const char* line;
  };
  // Each case fails one step of start(), in the order of the steps. The status is printed as a
  // signed decimal number, which is why Core Audio's four-character codes show up as large values.
  const std::vector<Case> cases = {
      {[] { sim::failWith("AudioHardwareCreateProcessTap", kAudio_ParamError); },
       "vepaudio: couldn't create the process tap (-50)\n"},
      {[] {
         sim::failWith("AudioObjectGetPropertyData", kAudioHardwareUnknownPropertyError,
                       kAudioTapPropertyFormat);
       },
       "vepaudio: the tap has no format\n"},
      {[] {
         AudioStreamBasicDescription format = sim::defaultTapFormat();
         // The format can be read here, but no AVAudioFormat can be made from it, so start() fails
         // at its second format check with the same line.
         format.mFormatID = FourCC("aac ");
         sim::setTapFormat(format);
       },
       "vepaudio: the tap has no format\n"},
      {[] {
         sim::failWith("AudioHardwareCreateAggregateDevice", kAudioHardwareIllegalOperationError);
       },
       "vepaudio: couldn't create the capture device (1852797029)\n"},
      {[] {
         sim::failWith("AudioDeviceCreateIOProcIDWithBlock", kAudioHardwareBadObjectError);
       },
       "vepaudio: couldn't attach to the capture device (560947818)\n"},
      {[] { sim::failWith("AudioDeviceStart", -10875); },
       "vepaudio: couldn't start capturing (-10875)\n"},
      {[] { sim::failWith("AudioDeviceStart", INT32_MIN); },
       "vepaudio: couldn't start capturing (-2147483648)\n"},
  };
  for (const Case& c : cases) {
    child = test::spawn([&] { captureWith(c.script); });
    std::string out = test::readAll(child.out);
    std::string err = test::readAll(child.err);
    EXPECT_EQ(test::describe(test::waitFor(child.pid)), "exited 2") << c.line;
    EXPECT_EQ(err, c.line);
    EXPECT_EQ(out, "") << c.line;
    TearDown();
  }
}

TEST_F(Capture, ASetupStepThatNeverEndsFailsAtTheDeadlineWithItsMessage) {
  struct Case {
    const char* function;
    AudioObjectPropertySelector selector;
    const char* line;
  };
  // The number is kAudioHardwareNotRunningError, which nextStep() adds to messages that end in an
  // open bracket; the format message has none and stays plain. The process lookup counts as part
  // of making the tap, and the default output lookup as part of making the device, because each
  // runs after that step's nextStep() call.
  const std::vector<Case> cases = {
      {"AudioObjectGetPropertyData", kAudioHardwarePropertyTranslatePIDToProcessObject,
       "vepaudio: couldn't create the process tap (1937010544)\n"},
      {"AudioHardwareCreateProcessTap", 0,
       "vepaudio: couldn't create the process tap (1937010544)\n"},
      {"AudioObjectGetPropertyData", kAudioTapPropertyFormat,
       "vepaudio: the tap has no format\n"},
      {"AudioObjectGetPropertyData", kAudioHardwarePropertyDefaultSystemOutputDevice,
       "vepaudio: couldn't create the capture device (1937010544)\n"},
      {"AudioHardwareCreateAggregateDevice", 0,
       "vepaudio: couldn't create the capture device (1937010544)\n"},
      {"AudioDeviceCreateIOProcIDWithBlock", 0,
       "vepaudio: couldn't attach to the capture device (1937010544)\n"},
      {"AudioDeviceStart", 0, "vepaudio: couldn't start capturing (1937010544)\n"},
  };
  // All at once: each waits out the whole deadline.
  std::vector<test::Child> children;
  for (const Case& c : cases)
    children.push_back(test::spawn([&] { captureWith([&] { sim::hangIn(c.function, c.selector); }); }));
  for (size_t i = 0; i < cases.size(); ++i) {
    child = children[i];
    EXPECT_EQ(test::readAll(child.err, 60), cases[i].line) << cases[i].function;
    EXPECT_EQ(test::readAll(child.out, 5), "") << cases[i].function;
    EXPECT_EQ(test::describe(test::waitFor(child.pid, 5)), "exited 2") << cases[i].function;
    TearDown();
  }
}

// What the child's audio system was asked for, written by the first cycle:
// the excluded process objects, then the capture device's keys and main
// sub-device.
std::string setupSeenBy() {
  // Runs inside the child. The first cycle is late enough to ask: start() starts IO last, after
  // both the tap and the device exist.
  std::string text = "excluded";
  // Appended piece by piece: GCC 12 at -O3 takes `" " + std::to_string(n)`
  // for an overlapping copy (-Wrestrict).
  auto add = [&text](const char* separator, const std::string& word) {
    text += separator;
    text += word;
  };
  const std::vector<CATapDescription> taps = sim::createdTaps();
  for (AudioObjectID object : taps.back().processes()) add(" ", std::to_string(object));
  const Value device = sim::createdAggregateDevices().back();
  text += "; keys";
  for (const Value::Entry& entry : device.dictionary()) add(" ", entry.key);
  if (const Value* master = device.find("master")) add("; master ", master->string());
  return text;
}

TEST_F(Capture, ThePidArgumentAndTheDefaultOutputShapeTheSetup) {
  constexpr AudioObjectID kHost = 5, kSelf = 7;
  const std::string sixKeys = "keys name uid private stacked tapautostart taps";
  struct Case {
    std::string pid;  // "self": the tool's own PID
    bool withOutput;
    std::string seen;
  };
  // A PID may carry a plus sign and leading zeros: "+04242" still finds object 5. Object 7 is the
  // tool itself and is excluded in every case; giving the tool its own PID lists it twice.
  const std::vector<Case> cases = {
      {"4242", true,
       "excluded 5 7; " + sixKeys + " master subdevices; master speaker"},
      {"+04242", false, "excluded 5 7; " + sixKeys},
      {"0", false, "excluded 7; " + sixKeys},
      {"4242 ", false, "excluded 7; " + sixKeys},  // does not convert: PID 0
      {"self", false, "excluded 7 7; " + sixKeys},
      {"31337", false, "excluded 7; " + sixKeys},  // no such process object
  };
  for (const Case& c : cases) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    child = test::spawn([&] {
      close(report[0]);
      sim::reset();
      // getpid() is called in the child, so object 7 belongs to the process that runs the tool and
      // not to the test.
      sim::setProcesses({{kHost, 4242, "host", 0}, {kSelf, getpid(), "", 0}});
      if (c.withOutput) sim::setDefaultOutputDevice({30, "speaker"});
      sim::setCyclePlan({-1, 0.005, kFrames, [fd = report[1]](uint64_t cycle, AudioBufferList*) {
                           if (cycle != 0) return;
                           std::string text = setupSeenBy();
                           if (write(fd, text.data(), text.size()) < 0) _exit(3);
                           close(fd);
                         }});
      test::runTool({"vepaudio", "tap", c.pid == "self" ? std::to_string(getpid()) : c.pid});
    });
    // With this end open in the parent, the read below would never come to an end.
    close(report[1]);
    EXPECT_EQ(test::readAll(report[0]), c.seen) << "tap \"" << c.pid << "\"";
    close(report[0]);
    ASSERT_TRUE(armed());
    // Ended by its input, the stop that ThreadSanitizer's build also delivers
    // (a signal there can wait for ever on a thread outside its calls).
    test::closeFd(child.in);
    EXPECT_EQ(test::describe(test::waitFor(child.pid)), "exited 0");
    TearDown();
  }
}

TEST_F(Capture, StreamsEveryCycleExactlyAfterOneReadyLineAndSkipsDroppedOnes) {
  child = test::spawn([] {
    captureWith([] {
      sim::setCyclePlan({-1, 0.005, kFrames, [](uint64_t cycle, AudioBufferList* list) {
                           // The samples are filled in as usual and only the buffer's header is
                           // changed below, so a cycle written by mistake would show up in the
                           // stream.
                           fillCycle(cycle, list);
                           // Cycle 0 has no frames; cycle 3 does not fit the format.
                           if (cycle == 0) list->mBuffers[0].mDataByteSize = 0;
                           if (cycle == 3) list->mBuffers[0].mNumberChannels = 1;
                         }});
    });
  });
  EXPECT_EQ(test::readLine(child.err), kReady48k);
  std::string expected;
  // Cycles 0 and 3 are left out with no silence in their place, so the other eight follow on
  // directly: 8 * 1920 = 15360 bytes.
  for (uint64_t cycle : {1, 2, 4, 5, 6, 7, 8, 9}) expected += expectedCycle(cycle);
  std::string got = test::readExactly(child.out, expected.size());
  ASSERT_EQ(got.size(), expected.size());
  // A plain comparison keeps a mismatch from printing thousands of bytes.
  EXPECT_TRUE(got == expected) << "the stream differs from the cycles' samples";

  test::closeFd(child.in);
  EXPECT_EQ(test::describe(test::waitFor(child.pid)), "exited 0");
  EXPECT_EQ(test::readAll(child.err), "") << "a second ready line or a message";
}

TEST_F(Capture, TheReadyLineNamesTheTapsOwnRate) {
  // The announced rate is that of the tap, not the 48000 Hz of the output. The cast drops the
  // fraction, so 44100.75 is announced as 44100.
  for (double rate : {44100.0, 44100.75, 96000.0}) {
    child = test::spawn([rate] {
      captureWith([rate] {
        AudioStreamBasicDescription format = sim::defaultTapFormat();
        format.mSampleRate = rate;
        sim::setTapFormat(format);
      });
    });
    EXPECT_EQ(test::readLine(child.err), "ready " + std::to_string(int64_t(rate)) + " Hz\n");
    std::string some = test::readExactly(child.out, 4 * 1000);
    EXPECT_EQ(some.size(), 4000u) << rate;
    test::closeFd(child.in);
    EXPECT_EQ(test::describe(test::waitFor(child.pid)), "exited 0") << rate;
    TearDown();
  }
}

TEST_F(Capture, WithoutAConverterNothingIsWrittenAndTheCaptureRunsOn) {
  child = test::spawn([] {
    captureWith([] {
      AudioStreamBasicDescription format = sim::defaultTapFormat();
      format.mChannelsPerFrame = 3;
      format.mBytesPerFrame = format.mBytesPerPacket = 12;
      sim::setTapFormat(format);
    });
  });
  EXPECT_EQ(test::readAll(child.out, 0.5), "");
  EXPECT_TRUE(stillRunning());
  ASSERT_TRUE(armed());
  kill(child.pid, SIGTERM);
  EXPECT_EQ(test::describe(test::waitFor(child.pid)), "exited 0");
  EXPECT_EQ(test::readAll(child.err), "");
}

enum class Trigger { InputEndsLater, Terminate, Interrupt, ReaderGoes, DeviceEnds };

TEST_F(Capture, EveryRequestedEndExitsWith0AndSaysNothing) {
  const std::vector<std::pair<Trigger, const char*>> cases = {
      {Trigger::InputEndsLater, "input closed"},
      {Trigger::Terminate, "SIGTERM"},
      {Trigger::Interrupt, "SIGINT"},
      {Trigger::ReaderGoes, "reader gone"},
      // Someone else removed the capture, as a user stops a recorder.
      {Trigger::DeviceEnds, "device ended"},
  };
  for (const auto& [trigger, name] : cases) {
    const bool ends = trigger == Trigger::DeviceEnds;
    child = test::spawn([ends] {
      captureWith([ends] {
        // The added last field makes the simulated device end by itself. The parent does nothing
        // for this case; the child's IsAlive listener calls stopAndExit().
        if (ends) sim::setCyclePlan({-1, 0.005, kFrames, fillCycle, 20});
      });
    });
    ASSERT_EQ(test::readLine(child.err), kReady48k) << name;
    ASSERT_EQ(test::readExactly(child.out, kCycleBytes).size(), kCycleBytes) << name;
    ASSERT_TRUE(armed()) << name;
    switch (trigger) {
      case Trigger::InputEndsLater: test::closeFd(child.in); break;
      case Trigger::Terminate: kill(child.pid, SIGTERM); break;
      case Trigger::Interrupt: kill(child.pid, SIGINT); break;
      // The next write then fails with EPIPE, which readerGone() counts as a request to stop.
      case Trigger::ReaderGoes: test::closeFd(child.out); break;
      case Trigger::DeviceEnds: break;
    }
    EXPECT_EQ(test::describe(test::waitFor(child.pid)), "exited 0") << name;
    EXPECT_EQ(test::readAll(child.err), "") << name;
    TearDown();
  }
}

TEST_F(Capture, InputAtItsEndFromTheStartStopsTheCapture) {
  child = test::spawn([] { captureWith([] {}); }, test::Input::Empty);
  EXPECT_EQ(test::describe(test::waitFor(child.pid)), "exited 0");
  std::string err = test::readAll(child.err);
  // The end of input may be noticed before or after the first cycle announces the capture, so both
  // are right.
  EXPECT_TRUE(err == "" || err == kReady48k) << err;
}

TEST_F(Capture, TextOnStandardInputIsDroppedAndChangesNothing) {
  child = test::spawn([] { captureWith([] {}); });
  ASSERT_EQ(test::readLine(child.err), kReady48k);
  const std::string text = "stop\nquit\n\x03\x04 tap 0\n";
  ASSERT_EQ(write(child.in, text.data(), text.size()), ssize_t(text.size()));
  // Samples keep coming after the text has been read.
  EXPECT_EQ(test::readExactly(child.out, 20 * kCycleBytes).size(), 20 * kCycleBytes);
  EXPECT_TRUE(stillRunning());
  test::closeFd(child.in);
  EXPECT_EQ(test::describe(test::waitFor(child.pid)), "exited 0");
  EXPECT_EQ(test::readAll(child.err), "");
}

// A stream that cannot be written for any reason but a reader that went
// away is no requested end: the host's copy has a hole.
TEST_F(Capture, AWriteThatFailsOtherwiseEndsWithItsLineAndStatus3) {
  struct Case {
    const char* name;
    std::function<void()> output;  // puts standard output where writes fail
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a full disk",
       [] {
         // Each write to this device fails with ENOSPC, beginning with the first.
         int full = open("/dev/full", O_WRONLY);
         // A failed preparation also leaves with 3, but without the expected lines on standard
         // error, so the comparison of those lines tells the two apart.
         if (full < 0 || dup2(full, STDOUT_FILENO) < 0) _exit(3);
       },
       "vepaudio: couldn't write the stream (No space left on device)\n"},
      {"a file at its size limit",
       [] {
         char path[] = "/tmp/vep-limit-XXXXXX";
         int file = mkstemp(path);
         if (file < 0 || dup2(file, STDOUT_FILENO) < 0) _exit(3);
         unlink(path);
         // At its default action SIGXFSZ would kill the child; with the signal ignored, the write
         // fails with EFBIG.
         signal(SIGXFSZ, SIG_IGN);
         // Ten whole cycles (19200 bytes) fit before writes begin to fail.
         rlimit limit{10 * kCycleBytes, 10 * kCycleBytes};
         if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
       },
       "vepaudio: couldn't write the stream (File too large)\n"},
  };
  for (const Case& c : cases) {
    child = test::spawn([&] { captureWith(c.output); });
    // The ready line comes first even on the full disk, as the capture is announced before the
    // write.
    EXPECT_EQ(test::readAll(child.err), kReady48k + c.line) << c.name;
    EXPECT_EQ(test::describe(test::waitFor(child.pid)), "exited 3") << c.name;
    TearDown();
  }
}

TEST_F(Capture, TriggersAtTheSameMomentStillExitOnceWith0) {
  for (int round = 0; round < 30; ++round) {
    child = test::spawn([] { captureWith([] {}); });
    ASSERT_EQ(test::readLine(child.err), kReady48k) << "round " << round;
    ASSERT_TRUE(armed()) << "round " << round;
    // Every trigger at once, in an order that turns from round to round.
    std::vector<std::function<void()>> triggers = {
        [&] { kill(child.pid, SIGTERM); }, [&] { test::closeFd(child.in); },
        [&] { test::closeFd(child.out); }, [&] { kill(child.pid, SIGINT); }};
    // Round 1 fires triggers 1, 2, 3, 0, so each of the four gets to be first. A signal to a child
    // that has already ended does no harm, as its PID stays taken until waitFor() reaps it.
    // stopAndExit() and stopAndFail() share one flag, so the first to set it settles the status.
    for (size_t i = 0; i < triggers.size(); ++i) triggers[(i + size_t(round)) % triggers.size()]();
    EXPECT_EQ(test::describe(test::waitFor(child.pid)), "exited 0") << "round " << round;
    EXPECT_EQ(test::readAll(child.err), "") << "round " << round;
    TearDown();
  }
}

}  // namespace
