// SPDX-License-Identifier: MIT
// The property calls of the PipeWire backing against a real server: the
// values the tool reads and the errors a caller can run into. The calls run
// in a forked child, which alone connects to the server; each case reports
// one line back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipewire/harness.h"
#include "platform/core_audio.h"

namespace {

// A fixed-size read: "status" or "ok value".
template <typename T>
std::string read(AudioObjectID object, AudioObjectPropertySelector selector,
                 uint32_t size = sizeof(T), const int32_t* pid = nullptr) {
  // A size other than sizeof(T) states a smaller buffer than the property needs, which is how the
  // '!siz' cases are made. With a pid the call carries a 4-byte qualifier, without one none.
  AudioObjectPropertyAddress where = test::at(selector);
  T value{};
  OSStatus status = AudioObjectGetPropertyData(object, &where, pid ? 4 : 0, pid, &size, &value);
  if (status != 0) return test::statusText(status);
  return "ok " + std::to_string(value);
}

// The text counterpart of read: the property's value is a string reference that the caller owns,
// so it is released once its text is copied. A success that hands back no string reads "ok null",
// apart from an empty one, "ok ".
std::string readText(AudioObjectID object, AudioObjectPropertySelector selector) {
  AudioObjectPropertyAddress where = test::at(selector);
  CFStringRef string = nullptr;
  uint32_t size = sizeof string;
  OSStatus status = AudioObjectGetPropertyData(object, &where, 0, nullptr, &size, &string);
  if (status != 0) return test::statusText(status);
  if (string == nullptr) return "ok null";
  std::string text = CFStringGetText(string);
  CFRelease(string);
  return "ok " + text;
}

// The status is dropped: a failed lookup leaves 0, which names no object. Object 1 is the system
// itself, hence the tests for an id above 1. The lookup works without a server too, so reads on
// this object then fail with 'stop' rather than '!obj'.
AudioObjectID self() {
  AudioObjectPropertyAddress where = test::at(kAudioHardwarePropertyTranslatePIDToProcessObject);
  int32_t pid = getpid();
  AudioObjectID object = 0;
  uint32_t size = sizeof object;
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 4, &pid, &size, &object);
  return object;
}

// Stays 0 when there is no server to ask, which is why the device cases expect '!obj' in that run.
AudioObjectID defaultDevice() {
  AudioObjectPropertyAddress where = test::at(kAudioHardwarePropertyDefaultSystemOutputDevice);
  AudioObjectID device = 0;
  uint32_t size = sizeof device;
  AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, 0, nullptr, &size, &device);
  return device;
}

// Each row holds a name, the call, the line expected with a server and the line expected without
// one. Rows whose two lines agree show behaviour that does not depend on the server. The table is
// allocated once and never freed, so no destructor runs for it at exit.
const std::vector<test::CallCase>& cases() {
  static const auto* table = new std::vector<test::CallCase>{
      {"own process is found", [] { return std::to_string(self() > 1); }, "1", "1"},
      {"own PID",
       [] {
         // Only the comparison is reported, since the PID changes from run to run and the table
         // holds fixed text. Without a server the read yields 'stop', hence "differs".
         return read<int32_t>(self(), kAudioProcessPropertyPID) == "ok " + std::to_string(getpid())
                    ? "same"
                    : "differs";
       },
       "same", "differs"},
      {"own bundle is the binary", [] { return readText(self(), kAudioProcessPropertyBundleID); },
       "ok vep_pipewire_tests", "'stop'"},
      {"own input is not running",
       [] { return read<uint32_t>(self(), kAudioProcessPropertyIsRunningInput); }, "ok 0",
       "'stop'"},
      {"PIDs that name no process: 0, -1, the largest, a child that ended, then reaped",
       [] {
         // Object 1 is the system. A PID without a live process is answered with success and
         // object 0, not an error, but only when a server is there; a live one gets its object
         // either way, as the next cases show.
         auto lookUp = [](int32_t pid) {
           return read<AudioObjectID>(1, kAudioHardwarePropertyTranslatePIDToProcessObject, 4, &pid);
         };
         pid_t ended = fork();
         if (ended == 0) _exit(0);
         siginfo_t info;
         // Waits until the child has really ended, yet leaves it in the process table, so the
         // first lookup of it meets a zombie and not a process still on its way out.
         waitid(P_PID, id_t(ended), &info, WEXITED | WNOWAIT);  // a zombie, not reaped
         std::string out = lookUp(0) + ", " + lookUp(-1) + ", " + lookUp(INT32_MAX) + ", " +
                           lookUp(ended) + ", ";
         // Now the PID is gone from the process table, and the same lookup is made again.
         waitpid(ended, nullptr, 0);
         return out + lookUp(ended);
       },
       "ok 0, ok 0, ok 0, ok 0, ok 0", "'stop', 'stop', 'stop', 'stop', 'stop'"},
      // A host leaves itself out before it plays: a live process has its
      // object before it has a client, and is listed only once it has one.
      {"a live process without a client",
       [] {
         // The child only sleeps and never opens a connection, so the server has no client for it.
         // It has to stay alive until the last read below.
         pid_t child = fork();
         if (child == 0) {
           pause();
           _exit(0);
         }
         AudioObjectPropertyAddress where = test::at(kAudioHardwarePropertyTranslatePIDToProcessObject);
         int32_t pid = child;
         AudioObjectID object = 0;
         uint32_t size = sizeof object;
         OSStatus status = AudioObjectGetPropertyData(1, &where, 4, &pid, &size, &object);
         std::string out = test::statusText(status) + " " + (object > 1 ? "found" : "none");
         if (object > 1) {
           // Reading the PID back proves that the object stands for this child and not for some
           // other process. Without a server the lookup still succeeds but this read does not,
           // giving "found PID 'stop'".
           std::string pidRead = read<int32_t>(object, kAudioProcessPropertyPID);
           out += pidRead == "ok " + std::to_string(child) ? " same PID"
                  : pidRead.rfind("ok", 0) == 0            ? " another PID"
                                                            : " PID " + pidRead;
           where = test::at(kAudioHardwarePropertyProcessObjectList);
           // Room for 64 ids of 4 bytes, 256 bytes in all. The call sets size to the bytes it
           // wrote, so 12 would leave 3 ids; without the trim, unused zero entries would stay in
           // the list. When the read fails, whatever remains holds no match and the result is
           // "unlisted".
           std::vector<AudioObjectID> list(64);
           size = uint32_t(list.size() * 4);
           AudioObjectGetPropertyData(1, &where, 0, nullptr, &size, list.data());
           list.resize(size / 4);
           out += std::count(list.begin(), list.end(), object) ? " listed" : " unlisted";
         }
         kill(child, SIGKILL);
         waitpid(child, nullptr, 0);
         return out;
       },
       "ok found same PID unlisted", "ok found PID 'stop' unlisted"},
      // A big graph can keep a round trip past its time limit as the tool
      // starts: the host must still be found, or it would not be left out.
      {"a live process while the server does not answer",
       [] {
         // Connecting needs the server's answers, so it must come before the SIGSTOP.
         self();  // connected before the server stops
         pid_t server = 0;
         const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
         // The file alternates names and PIDs, read here in pairs. In the run without a server no
         // entry is found and server stays 0.
         std::ifstream pids(std::string(dir ? dir : "") + "/pw-headless.pids");
         for (std::string name; pids >> name;) {
           pid_t pid = 0;
           pids >> pid;
           if (name == "pipewire") server = pid;
         }
         pid_t child = fork();
         if (child == 0) {
           pause();
           _exit(0);
         }
         // The guard matters: kill with PID 0 would signal this process's whole group and stop the
         // test itself.
         if (server > 0) kill(server, SIGSTOP);
         int32_t pid = child;
         AudioObjectID object = 0;
         uint32_t size = sizeof object;
         AudioObjectPropertyAddress where = test::at(kAudioHardwarePropertyTranslatePIDToProcessObject);
         OSStatus status = AudioObjectGetPropertyData(1, &where, 4, &pid, &size, &object);
         // Resumed before anything else is done, so that the server is not left frozen for the
         // cases that follow.
         if (server > 0) kill(server, SIGCONT);
         kill(child, SIGKILL);
         waitpid(child, nullptr, 0);
         return test::statusText(status) + " " + (object > 1 ? "found" : "none");
       },
       "ok found", "ok found"},
      {"own process is listed",
       [] {
         AudioObjectPropertyAddress where = test::at(kAudioHardwarePropertyProcessObjectList);
         uint32_t size = 0;
         // The usual two steps: ask for the size in bytes, then read into a list of that many
         // 4-byte ids. Without a server the first step already fails and its status is the case's
         // result.
         if (OSStatus s = AudioObjectGetPropertyDataSize(1, &where, 0, nullptr, &size))
           return test::statusText(s);
         std::vector<AudioObjectID> list(size / 4);
         if (OSStatus s = AudioObjectGetPropertyData(1, &where, 0, nullptr, &size, list.data()))
           return test::statusText(s);
         // Relies on a process keeping its object: self() looks the id up afresh and must get the
         // one in the list.
         for (AudioObjectID o : list)
           if (o == self()) return std::string("listed");
         return std::string("missing");
       },
       "listed", "'stop'"},
      {"a list read with room for one",
       [] {
         AudioObjectPropertyAddress where = test::at(kAudioHardwarePropertyProcessObjectList);
         // The second element is a guard: size admits one id only, so it must still be 0
         // afterwards. A short buffer is filled as far as it goes and is no error here, unlike the
         // too-small reads of single values.
         AudioObjectID list[2] = {0, 0};
         uint32_t size = 4;
         OSStatus s = AudioObjectGetPropertyData(1, &where, 0, nullptr, &size, list);
         return test::statusText(s) + " " + std::to_string(size) + " " + std::to_string(list[1]);
       },
       "ok 4 0", "'stop' 4 0"},
      {"default output is the test speaker",
       [] { return readText(defaultDevice(), kAudioDevicePropertyDeviceUID); }, "ok test-speaker",
       "'!obj'"},
      {"a device has no PID",
       [] { return read<int32_t>(defaultDevice(), kAudioProcessPropertyPID); }, "'who?'", "'!obj'"},
      {"a process has no device UID",
       [] { return readText(self(), kAudioDevicePropertyDeviceUID); }, "'who?'", "'stop'"},
      {"the system has no PID", [] { return read<int32_t>(1, kAudioProcessPropertyPID); }, "'who?'",
       "'stop'"},
      {"too small for a PID", [] { return read<int32_t>(self(), kAudioProcessPropertyPID, 2); },
       "'!siz'", "'stop'"},
      {"too small for a string",
       [] { return read<uint64_t>(self(), kAudioProcessPropertyBundleID, 4); }, "'!siz'", "'stop'"},
      {"an object nobody made", [] { return read<int32_t>(0x7ffffff0, kAudioProcessPropertyPID); },
       "'!obj'", "'stop'"},
      {"object 0", [] { return read<int32_t>(0, kAudioProcessPropertyPID); }, "'!obj'", "'!obj'"},
      {"a PID lookup with a short qualifier",
       [] {
         // The qualifier is stated as 2 bytes where a PID takes 4. The answer is -50 in both runs,
         // so the arguments are judged before the server matters.
         AudioObjectPropertyAddress where = test::at(kAudioHardwarePropertyTranslatePIDToProcessObject);
         int16_t pid = 1;
         AudioObjectID object = 0;
         uint32_t size = 4;
         return test::statusText(AudioObjectGetPropertyData(1, &where, 2, &pid, &size, &object));
       },
       "-50", "-50"},
      {"a PID lookup without a qualifier",
       [] {
         // The stated size is right and only the pointer is null, so a check of the size alone
         // would not catch this.
         AudioObjectPropertyAddress where = test::at(kAudioHardwarePropertyTranslatePIDToProcessObject);
         AudioObjectID object = 0;
         uint32_t size = 4;
         return test::statusText(AudioObjectGetPropertyData(1, &where, 4, nullptr, &size, &object));
       },
       "-50", "-50"},
      {"null pointers",
       [] {
         // Four calls with one null each: the address, the size to fill in, the size of the
         // buffer, and the buffer. The other arguments are valid, so each -50 can only come from
         // that null.
         AudioObjectPropertyAddress where = test::at(kAudioHardwarePropertyProcessObjectList);
         uint32_t size = 4;
         AudioObjectID object = 0;
         return test::statusText(AudioObjectGetPropertyDataSize(1, nullptr, 0, nullptr, &size)) + " " +
                test::statusText(AudioObjectGetPropertyDataSize(1, &where, 0, nullptr, nullptr)) + " " +
                test::statusText(AudioObjectGetPropertyData(1, &where, 0, nullptr, nullptr, &object)) + " " +
                test::statusText(AudioObjectGetPropertyData(1, &where, 0, nullptr, &size, nullptr));
       },
       "-50 -50 -50 -50", "-50 -50 -50 -50"},
      // The tap side calls from other threads while the main thread reads.
      {"callers on several threads",
       [] {
         // Atomic, since three threads count into it. Without a server every call fails: 3 threads
         // of 50 calls give the 150 expected.
         std::atomic<int> failures{0};
         auto work = [&] {
           for (int i = 0; i < 50; ++i) {
             AudioObjectPropertyAddress where = test::at(kAudioHardwarePropertyProcessObjectList);
             uint32_t size = 0;
             if (AudioObjectGetPropertyDataSize(1, &where, 0, nullptr, &size) != 0) failures++;
           }
         };
         std::thread a(work), b(work);
         // The calling thread does the same work while the other two run. Both are joined before
         // the count is read, so no failure is missed.
         work();
         a.join();
         b.join();
         return std::to_string(failures.load());
       },
       "0", "150"},
  };
  return *table;
}

// The flag says whether a server is there, and with it which of a row's two expected lines
// applies.
TEST(PipeWireProperties, AgainstTheHeadlessServer) { test::expectCallCases(cases(), true); }

// The same calls with nothing to connect to: they must come back with an error or a usable answer.
TEST(PipeWireProperties, WithoutAServer) { test::expectCallCases(cases(), false); }

}  // namespace
