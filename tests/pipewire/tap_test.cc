// SPDX-License-Identifier: MIT
// Capture against a real PipeWire server. `vepaudio tap PID` with tone
// players that play to test-speaker, the captured PCM searched for their
// frequencies; and the tap, capture device and IO proc calls themselves, run
// in a forked child that alone connects to the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pipewire/harness.h"
#include "pipewire/listening.h"
#include "platform/core_audio.h"

namespace {

using test::amplitude;
using test::levelByTenths;
using test::describeTones;
using test::kApartRatio;
using test::kPresent;
using test::Stereo;

using TapCaptureTest = test::ListeningTest;

// One capture from start to end: the given process is left out, another is
// taken, a third that starts later is taken too, nothing is moved, and our
// node and links leave with the tool.
TEST_F(TapCaptureTest, LeavesOutTheGivenProcessAndTakesEveryOther) {
  useServer({});
  auto excluded = play("tone-440", tone(440));
  // This player runs before the tool starts, so it covers streams the tool finds already there;
  // tone-1700 further down covers one that appears during a capture.
  auto taken = play("tone-1000", tone(1000));
  auto tool = capture((**excluded).pid);
  EXPECT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");

  ASSERT_TRUE(hears(**tool, {1000}));
  Stereo s = listen(**tool, 1);
  SCOPED_TRACE(describeTones(s, {440, 1000}));
  SCOPED_TRACE(test::describeOverTime(s, 1000));
  for (const auto* channel : {&s.left, &s.right}) {
    // The first check is an absolute floor and the second a ratio to the excluded tone. A leak of
    // 440 Hz therefore fails the test even when 1000 Hz is loud, and two equally faint tones fail
    // as well.
    EXPECT_GT(levelByTenths(*channel, 1000), kPresent);
    EXPECT_GT(levelByTenths(*channel, 1000), kApartRatio * amplitude(*channel, 440));
  }

  // Only the taken player and the speaker's clock reach our stream; both
  // players still play to the speaker.
  std::set<std::string> into = intoCapture();
  // The whole set is compared, so a link too many, such as one from tone-440, fails just as a
  // missing one does.
  EXPECT_EQ(into, (std::set<std::string>{"tone-1000:output_FL", "tone-1000:output_FR",
                                         "test-speaker:monitor_FL"}));
  std::set<std::string> all = links();
  // Two players by two channels make four links, for example "tone-440:output_FL ->
  // test-speaker:playback_FL". The excluded player is checked too, as being left out of the
  // capture must not take it off the speaker.
  for (const char* player : {"tone-440", "tone-1000"})
    for (const char* channel : {"FL", "FR"})
      EXPECT_TRUE(all.count(std::string(player) + ":output_" + channel +
                            " -> test-speaker:playback_" + channel))
          << player << " " << channel;

  auto late = play("tone-1700", tone(1700));
  EXPECT_TRUE(hears(**tool, {1700})) << "the player that started later was never captured";

  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
  // The server may drop a departed client's objects a moment after the process ends, so this is
  // given 5 s. The node is searched for by name as well, since a node left behind without links
  // would satisfy the first half alone.
  EXPECT_TRUE(test::eventually("our node and links to leave with the tool", 5, [&] {
    return intoCapture().empty() &&
           run({"pw-cli", "ls", "Node"}).find("vep-capture-") == std::string::npos;
  }));
}

// A server that does not answer the tool's first round trip, which binds
// the whole graph (on a big graph on a busy machine it can take seconds;
// here the server is frozen), must not cost the host its place out of the
// tap: the round trip gives up after its 5 s, well inside the set-up's 10 s,
// and the set-up fails with its line and status 2 while the server is still
// frozen, having written nothing.
TEST_F(TapCaptureTest, AServerFrozenPastTheFirstRoundTripsLimitFailsTheSetUp) {
  useServer({});
  auto host = play("tone-440", tone(440));
  const pid_t server = test::daemonPid(env_);
  ASSERT_GT(server, 0);
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  const double started = test::now();
  auto tool = capture((**host).pid);
  const std::string line = test::readLine((**tool).err, 8);
  const double failedAfter = test::now() - started;
  const std::string stream = test::readAll((**tool).out, 1);
  const std::string status = test::describe(test::waitFor((**tool).pid, 2));
  (**tool).pid = -1;
  kill(server, SIGCONT);

  EXPECT_EQ(line, "vepaudio: couldn't create the process tap (1937010544)\n");
  EXPECT_EQ(status, "exited 2");
  EXPECT_EQ(stream.size(), 0u);
  EXPECT_GT(failedAfter, 4.5) << "the first round trip was not given its 5 s";
  EXPECT_LT(failedAfter, 8) << "the set-up waited past the first round trip's limit";
}

// A capture whose links the server refuses is none: the start fails with
// its line and status 2, and nothing is written, never a stream of silence.
TEST_F(TapCaptureTest, RefusedLinksFailTheStartAndWriteNothing) {
  test::ServerOptions refusing;
  refusing.noLinks = true;
  useServer(refusing);
  auto player = play("tone-1000", tone(1000));
  auto tool = capture(0);
  EXPECT_EQ(test::readAll((**tool).err, 15), "vepaudio: couldn't start capturing (1852797029)\n");
  EXPECT_EQ(test::readAll((**tool).out, 1), "");
  EXPECT_EQ(test::describe(tool->stop()), "exited 2");
}

// PID 0 leaves out nobody but the tool itself. A mono stream reaches both
// channels.
TEST_F(TapCaptureTest, PidZeroTakesEveryPlayer) {
  useServer({});
  // The file has one channel, and stream.dont-remix asks that the stream not be remixed to the
  // speaker's layout. Finding 440 Hz on both sides below then shows that a single channel was
  // spread over the two.
  auto mono = play("tone-mono", tone(440, 1), "stream.dont-remix=true");
  auto stereo = play("tone-1000", tone(1000));
  auto tool = capture(0);
  EXPECT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");

  ASSERT_TRUE(hears(**tool, {440, 1000}));
  Stereo s = listen(**tool, 1);
  SCOPED_TRACE(describeTones(s, {440, 1000}));
  SCOPED_TRACE(test::describeOverTime(s, 1000));
  for (const auto* channel : {&s.left, &s.right}) {
    EXPECT_GT(levelByTenths(*channel, 440), kPresent);
    EXPECT_GT(levelByTenths(*channel, 1000), kPresent);
  }
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// A server at 44100 Hz: the ready line names the tap's rate, the stream
// still runs at 48000 frames per second (a tone keeps its pitch), and
// cycles of silence flow before anything plays.
TEST_F(TapCaptureTest, ConvertsAServerAt44100ToTheOutputRate) {
  useServer({44100, "", false});
  auto tool = capture(0);
  EXPECT_EQ(test::readLine((**tool).err, 10), "ready 44100 Hz\n");
  EXPECT_LT(test::loudest(listen(**tool, 0.5)), 0.001);

  auto player = play("tone-1000", tone(1000));
  ASSERT_TRUE(hears(**tool, {1000}));
  Stereo s = listen(**tool, 1);  // a window the tone fills
  SCOPED_TRACE(describeTones(s, {1000, 1000 * 48000.0 / 44100}));
  EXPECT_GT(levelByTenths(s.left, 1000), kPresent);
  // Labelled at the wrong rate, the tone would sit at 1088 Hz.
  EXPECT_GT(levelByTenths(s.left, 1000), kApartRatio * amplitude(s.left, 1000 * 48000.0 / 44100));
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// Standard output on a full disk: no requested end but a failure, with its
// line and status 3, and our node leaves with the tool.
TEST_F(TapCaptureTest, AFullDiskEndsTheCaptureWithItsLineAndStatus3) {
  useServer({});
  test::ScopedChild tool({"sh", "-c", "exec \"$0\" tap 0 >/dev/full", VEPAUDIO_PATH}, env_,
                         test::Input::Pipe);
  ASSERT_GT((*tool).pid, 0);
  EXPECT_EQ(test::readAll((*tool).err, 15),
            "ready 48000 Hz\nvepaudio: couldn't write the stream (No space left on device)\n");
  EXPECT_EQ(test::describe(tool.stop(0)), "exited 3");
  EXPECT_TRUE(test::eventually("our node to leave with the tool", 5, [&] {
    return run({"pw-cli", "ls", "Node"}).find("vep-capture-") == std::string::npos;
  }));
}

// ---- the calls -------------------------------------------------------------

CATapDescription tapDescription(std::vector<AudioObjectID> processes = {}) {
  // An empty list excludes nobody, which is what the cases below use, apart from the one that
  // passes an object ID that is no process.
  auto d = CATapDescription::stereoGlobalTapButExcludeProcesses(std::move(processes));
  d.setName("Vep system sound");
  d.setPrivate(true);
  // The muting case changes this one setting and leaves the rest alone, so its refusal can be put
  // down to the mute behaviour.
  d.setMuteBehavior(CATapUnmuted);
  return d;
}

// A capture device description as the tool makes it.
Value deviceDescription(const std::string& tapUID,
                        const std::string& uid = UUID::random().UUIDString()) {
  // The tap is described by a dictionary of its own, which goes into the device's tap list as its
  // single element. tapUID ties the two together and has to be the UUID of an existing tap for the
  // device to be made. By default uid is new on each call, so devices do not collide unless a case
  // passes the same one twice.
  Value tap(Value::Dictionary{});
  tap.set(kAudioSubTapDriftCompensationKey, true);
  tap.set(kAudioSubTapUIDKey, tapUID);
  Value d(Value::Dictionary{});
  d.set(kAudioAggregateDeviceNameKey, "Vep system sound");
  d.set(kAudioAggregateDeviceUIDKey, uid);
  d.set(kAudioAggregateDeviceIsPrivateKey, true);
  d.set(kAudioAggregateDeviceIsStackedKey, false);
  d.set(kAudioAggregateDeviceTapAutoStartKey, true);
  d.set(kAudioAggregateDeviceTapListKey, Value::Array{tap});
  return d;
}

// A tap and a capture device carrying it; a failing status otherwise.
struct Device {
  // When the tap was made but the device was refused, status holds the device's error and tap is
  // still set. Check status before using device.
  OSStatus status = 0;
  AudioObjectID tap = 0, device = 0;
};

// Nothing here destroys what was made: a case that uses this leaves its tap and device to end with
// the process it runs in. The second call is skipped when the first fails, so status is that of
// the first failure.
Device makeDevice() {
  Device made;
  CATapDescription tap = tapDescription();
  made.status = AudioHardwareCreateProcessTap(tap, &made.tap);
  if (made.status == 0)
    made.status = AudioHardwareCreateAggregateDevice(deviceDescription(tap.UUID().UUIDString()),
                                                     &made.device);
  return made;
}

// Waits up to 5 s for done.
bool within5s(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    usleep(10000);
  }
  // One last look after the final sleep, so that a condition met during those 10 ms still counts.
  // The 500 rounds of 10 ms make the 5 s, plus the time done itself takes.
  return done();
}

// What the IO block saw, written on the capture queue.
struct Cycles {
  // Both fields are atomic because the thread running the case reads them while the capture queue
  // writes them.
  std::atomic<int> count{0};
  std::atomic<bool> wrong{false};  // a buffer list not as promised, or off the queue
};

// The block keeps the bare pointer, so cycles must outlive every run of the block. The queue is
// captured by value, for the check that the block runs on it.
AudioDeviceIOBlock counting(Cycles* cycles, DispatchQueue queue) {
  return [cycles, queue](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                         AudioBufferList*, const AudioTimeStamp*) {
    const AudioBuffer& b = in->mBuffers[0];
    // The buffer count is tested first, so the fields of the first buffer are read only when it is
    // the one buffer in the list. A frame is two interleaved channels of 4-byte floats, 8 bytes,
    // so a size such as 8192 is 1024 whole frames, and one that 8 does not divide would cut a
    // frame in two.
    if (in->mNumberBuffers != 1 || b.mNumberChannels != 2 || b.mDataByteSize == 0 ||
        b.mDataByteSize % 8 != 0 || b.mData == nullptr || !queue.isCurrent())
      cycles->wrong = true;
    // Counted after the checks, so a thread that sees the new count also sees whether that cycle
    // was wrong.
    cycles->count++;
  };
}

const std::vector<test::CallCase>& callCases() {
  static const auto* table = new std::vector<test::CallCase>{
      {"a tap's format",
       [] {
         AudioObjectID tap = 0;
         if (OSStatus s = AudioHardwareCreateProcessTap(tapDescription(), &tap)) return test::statusText(s);
         AudioObjectPropertyAddress where = test::at(kAudioTapPropertyFormat);
         uint32_t size = 0;
         OSStatus sized = AudioObjectGetPropertyDataSize(tap, &where, 0, nullptr, &size);
         AudioStreamBasicDescription f{};
         uint32_t room = sizeof f;
         OSStatus read = AudioObjectGetPropertyData(tap, &where, 0, nullptr, &room, &f);
         std::ostringstream out;
         out << test::statusText(sized) << " " << size << " " << test::statusText(read) << " " << room << " "
             << f.mSampleRate << " " << (f.mFormatID == kAudioFormatLinearPCM) << " "
             << f.mFormatFlags << " " << f.mBytesPerPacket << " " << f.mFramesPerPacket << " "
             << f.mBytesPerFrame << " " << f.mChannelsPerFrame << " " << f.mBitsPerChannel;
         return out.str();
       },
       "ok 40 ok 40 48000 1 9 8 1 8 2 32", "'stop'"},
      {"a tap's format in too little room, and other tap properties",
       [] {
         AudioObjectID tap = 0;
         if (OSStatus s = AudioHardwareCreateProcessTap(tapDescription(), &tap)) return test::statusText(s);
         AudioObjectPropertyAddress format = test::at(kAudioTapPropertyFormat);
         AudioObjectPropertyAddress uid = test::at(kAudioDevicePropertyDeviceUID);
         AudioStreamBasicDescription f{};
         uint32_t room = sizeof f - 1, size = 0;
         std::string small =
             test::statusText(AudioObjectGetPropertyData(tap, &format, 0, nullptr, &room, &f));
         return small + " " + test::statusText(AudioObjectGetPropertyDataSize(tap, &uid, 0, nullptr, &size));
       },
       "'!siz' 'who?'", "'stop'"},
      {"a tap of an object that is no process",
       [] {
         AudioObjectID tap = 0;
         return test::statusText(AudioHardwareCreateProcessTap(tapDescription({0x7ffffff0}), &tap));
       },
       "'!obj'", "'stop'"},
      // Refused, not quietly ignored: every tapped stream keeps playing.
      {"a muting tap",
       [] {
         CATapDescription d = tapDescription();
         d.setMuteBehavior(CATapMuted);
         AudioObjectID tap = 0;
         return test::statusText(AudioHardwareCreateProcessTap(d, &tap));
       },
       "'nope'", "'nope'"},
      {"a tap destroyed twice",
       [] {
         AudioObjectID tap = 0;
         if (OSStatus s = AudioHardwareCreateProcessTap(tapDescription(), &tap)) return test::statusText(s);
         std::string first = test::statusText(AudioHardwareDestroyProcessTap(tap));
         return first + " " + test::statusText(AudioHardwareDestroyProcessTap(tap));
       },
       "ok '!obj'", "'stop'"},
      // Each defect alone, in a description that is otherwise the tool's.
      {"malformed capture device descriptions",
       [] {
         const std::string tap = UUID::random().UUIDString();
         Value notATap(Value::Dictionary{});
         notATap.set("drift", true);
         Value badDrift(Value::Dictionary{});
         badDrift.set(kAudioSubTapUIDKey, tap);
         badDrift.set(kAudioSubTapDriftCompensationKey, "yes");
         Value sub(Value::Dictionary{});
         sub.set(kAudioSubDeviceUIDKey, "test-speaker");
         const std::vector<std::function<void(Value&)>> defects = {
             [](Value& d) { d = Value(Value::Array{}); },
             [](Value& d) { d = Value(Value::Dictionary{}); },
             [](Value& d) { d.set(kAudioAggregateDeviceNameKey, false); },
             [](Value& d) { d.set(kAudioAggregateDeviceUIDKey, true); },
             [](Value& d) { d.set(kAudioAggregateDeviceIsPrivateKey, "true"); },
             [](Value& d) { d.set(kAudioAggregateDeviceTapListKey, Value::Array{}); },
             [&](Value& d) { d.set(kAudioAggregateDeviceTapListKey, Value::Array{notATap}); },
             [&](Value& d) { d.set(kAudioAggregateDeviceTapListKey, Value::Array{badDrift}); },
             [](Value& d) { d.set(kAudioAggregateDeviceMainSubDeviceKey, "test-speaker"); },
             [&](Value& d) { d.set(kAudioAggregateDeviceSubDeviceListKey, Value::Array{sub}); },
             [&](Value& d) {
               d.set(kAudioAggregateDeviceMainSubDeviceKey, true);
               d.set(kAudioAggregateDeviceSubDeviceListKey, Value::Array{sub});
             },
         };
         std::string statuses;
         for (const auto& defect : defects) {
           Value d = deviceDescription(tap);
           defect(d);
           AudioObjectID device = 0;
           statuses += test::statusText(AudioHardwareCreateAggregateDevice(d, &device)) + " ";
         }
         return statuses;
       },
       "-50 -50 -50 -50 -50 -50 -50 -50 -50 -50 -50 ",
       "-50 -50 -50 -50 -50 -50 -50 -50 -50 -50 -50 "},
      {"a description naming no tap, and a UID already in use",
       [] {
         AudioObjectID tap = 0, device = 0;
         CATapDescription d = tapDescription();
         if (OSStatus s = AudioHardwareCreateProcessTap(d, &tap)) return test::statusText(s);
         std::string uid = UUID::random().UUIDString();
         std::string out = test::statusText(AudioHardwareCreateAggregateDevice(
             deviceDescription(UUID::random().UUIDString()), &device));
         for (int i = 0; i < 2; ++i)
           out.append(" ").append(test::statusText(AudioHardwareCreateAggregateDevice(
               deviceDescription(d.UUID().UUIDString(), uid), &device)));
         return out;
       },
       "'nope' ok 'nope'", "'stop'"},
      {"a capture device's UID",
       [] {
         AudioObjectID tap = 0, device = 0;
         CATapDescription d = tapDescription();
         if (OSStatus s = AudioHardwareCreateProcessTap(d, &tap)) return test::statusText(s);
         std::string uid = UUID::random().UUIDString();
         if (OSStatus s = AudioHardwareCreateAggregateDevice(
                 deviceDescription(d.UUID().UUIDString(), uid), &device))
           return test::statusText(s);
         AudioObjectPropertyAddress where = test::at(kAudioDevicePropertyDeviceUID);
         CFStringRef text = nullptr;
         uint32_t size = sizeof text;
         if (OSStatus s = AudioObjectGetPropertyData(device, &where, 0, nullptr, &size, &text))
           return test::statusText(s);
         std::string read = CFStringGetText(text);
         CFRelease(text);
         return std::string(read == uid ? "same" : "differs: " + read);
       },
       "same", "'stop'"},
      // Only a capture device's IsAlive can be listened to; it reads 1 until
      // someone else removes the device's capture.
      {"a capture device's IsAlive and its listener",
       [] {
         auto listener = [](uint32_t, const AudioObjectPropertyAddress*) {};
         DispatchQueue queue = DispatchQueue::global();
         AudioObjectPropertyAddress alive = test::at(kAudioDevicePropertyDeviceIsAlive);
         AudioObjectPropertyAddress uid = test::at(kAudioDevicePropertyDeviceUID);
         std::string out =
             test::statusText(AudioObjectAddPropertyListenerBlock(0x7ffffff0, &alive, queue, listener)) + " ";
         Device made = makeDevice();
         if (made.status) return out + test::statusText(made.status);
         out += test::statusText(AudioObjectAddPropertyListenerBlock(made.device, &uid, queue, listener)) + " ";
         out += test::statusText(AudioObjectAddPropertyListenerBlock(made.device, &alive, queue, listener)) + " ";
         uint32_t value = 0, size = sizeof value;
         out += test::statusText(AudioObjectGetPropertyData(made.device, &alive, 0, nullptr, &size, &value));
         return out + " " + std::to_string(value);
       },
       "'!obj' 'who?' ok ok 1", "'!obj' 'stop'"},
      {"IO procs asked for wrongly",
       [] {
         DispatchQueue queue = DispatchQueue::serial("calls");
         Cycles cycles;
         AudioDeviceIOProcID proc = nullptr;
         std::string out = test::statusText(AudioDeviceCreateIOProcIDWithBlock(&proc, 0x7ffffff0, queue,
                                                                     counting(&cycles, queue))) +
                           " ";
         Device made = makeDevice();
         if (made.status) return out + test::statusText(made.status);
         out +=
             test::statusText(AudioDeviceCreateIOProcIDWithBlock(&proc, made.device, queue, nullptr)) + " ";
         int notAProc = 0;
         auto* bogus = reinterpret_cast<AudioDeviceIOProcID>(&notAProc);
         out += test::statusText(AudioDeviceStart(made.device, bogus)) + " ";
         out += test::statusText(AudioDeviceStop(made.device, bogus)) + " ";
         return out + test::statusText(AudioDeviceDestroyIOProcID(made.device, bogus));
       },
       "'!obj' -50 -50 -50 -50", "'!obj' 'stop'"},
      // Silence flows while nothing plays: the graph drives the capture.
      {"cycles while nothing plays, then none after a stop, then again after a start",
       [] {
         Device made = makeDevice();
         if (made.status) return test::statusText(made.status);
         DispatchQueue queue = DispatchQueue::serial("calls");
         static Cycles counted;  // outlives any late cycle
         Cycles* cycles = &counted;
         AudioDeviceIOProcID proc = nullptr;
         AudioDeviceCreateIOProcIDWithBlock(&proc, made.device, queue, counting(cycles, queue));
         std::string out = test::statusText(AudioDeviceStart(made.device, proc)) + " ";
         out += std::string(within5s([&] { return cycles->count > 0; }) ? "cycles" : "none") + " ";
         out += test::statusText(AudioDeviceStop(made.device, proc)) + " ";
         int stoppedAt = cycles->count;
         usleep(300000);
         out += std::string(cycles->count == stoppedAt ? "quiet" : "more") + " ";
         out += test::statusText(AudioDeviceStart(made.device, proc)) + " ";
         out +=
             std::string(within5s([&] { return cycles->count > stoppedAt; }) ? "cycles" : "none");
         out += cycles->wrong ? " wrong" : "";
         out.append(" ").append(test::statusText(AudioDeviceDestroyIOProcID(made.device, proc)));
         return out;
       },
       "ok cycles ok quiet ok cycles ok", "'stop'"},
      // The tool stops from inside the IO block when its output fails, maybe
      // while a signal stops it on another thread: neither may wait for the
      // other.
      {"a stop from the IO block while another thread stops",
       [] {
         Device made = makeDevice();
         if (made.status) return test::statusText(made.status);
         DispatchQueue queue = DispatchQueue::serial("calls");
         struct State {
           AudioObjectID device = 0;
           AudioDeviceIOProcID proc = nullptr;
           std::atomic<bool> procSet{false}, inside{false}, insideDone{false};
           std::atomic<int> after{0};
         };
         auto* state = new State;  // outlives any late cycle
         state->device = made.device;
         AudioDeviceIOBlock block = [state](const AudioTimeStamp*, const AudioBufferList*,
                                            const AudioTimeStamp*, AudioBufferList*,
                                            const AudioTimeStamp*) {
           if (state->insideDone) state->after++;
           if (!state->procSet || state->inside.exchange(true)) return;
           AudioDeviceStop(state->device, state->proc);
           state->insideDone = true;
         };
         AudioDeviceCreateIOProcIDWithBlock(&state->proc, made.device, queue, block);
         state->procSet = true;
         std::string out = test::statusText(AudioDeviceStart(made.device, state->proc)) + " ";
         within5s([&] { return state->inside.load(); });
         out += test::statusText(AudioDeviceStop(made.device, state->proc)) + " ";
         out += std::string(within5s([&] { return state->insideDone.load(); }) ? "both returned"
                                                                               : "stuck");
         usleep(300000);
         out += state->after ? " more cycles" : "";
         return out;
       },
       "ok ok both returned", "'stop'"},
  };
  return *table;
}

TEST(TapCalls, AgainstTheHeadlessServer) { test::expectCallCases(callCases(), true); }

// The same table with its second set of expected strings: calls that need the server fail with a
// status instead of hanging, and requests that can be judged without it get the same answer as
// before.
TEST(TapCalls, WithoutAServer) { test::expectCallCases(callCases(), false); }

}  // namespace
