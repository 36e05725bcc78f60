// The simulated audio system: answers the calls of core_audio.h from the
// script of sim.h and records every call it receives.
//
// The state lives in one heap object that is never freed, behind one mutex:
// the tool may call exit() while delivery threads still run, and a forked
// child inherits the whole script. No thread exists until AudioDeviceStart.
#include "platform/sim/sim.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// Each audio call takes the state mutex, records itself, lets a scripted failure answer first, and
// only then checks its arguments and acts. Taps come first, an aggregate device is built on taps,
// and an IO proc belongs to such a device or to the default output. Starting the proc launches a
// delivery thread, which makes cycles of samples and queues the proc's block for each one.
// Generation, epoch and the running and destroyed flags tell a thread or a queued cycle whether
// its run still counts. Stopping changes them under the lock, then releases the lock while the
// thread is joined.
struct AudioDeviceIOProc {
  // The four values set here do not change afterwards. The object's address serves as the ID that
  // callers hold.
  AudioDeviceIOProc(AudioObjectID d, DispatchQueue q, AudioDeviceIOBlock b, uint64_t g)
      : device(d), queue(q), block(std::move(b)), generation(g) {}

  AudioObjectID device = 0;
  DispatchQueue queue;
  AudioDeviceIOBlock block;  // set once, read without the lock
  uint64_t generation = 0;   // of the script the proc was made under
  // Guarded by the state mutex, as are the flag and counter below. Delivery goes on only while
  // this is true and destroyed is false.
  bool running = false;
  bool destroyed = false;
  // For example, a proc that is started, stopped and started again has epoch 2, so a cycle queued
  // with epoch 1 is dropped although running is true once more.
  uint64_t epoch = 0;  // counts starts, so a restart drops the old run's cycles
  std::thread delivery;
};

namespace sim {
namespace {

// A scripted failure. Zero as selector or object matches any, and the function name must match
// exactly.
struct Rule {
  std::string function;
  OSStatus status;
  AudioObjectPropertySelector selector;
  AudioObjectID object;
};

// A size for the size query to report instead of the real one. A zero object matches any object,
// but the selector has to be equal. Reading the data ignores these entries, so the two calls can
// be made to disagree.
struct SizeOverride {
  AudioObjectPropertySelector selector;
  uint32_t size;
  AudioObjectID object;
};

// The format is copied when the tap is made, so a later setTapFormat leaves existing taps as they
// were.
struct Tap {
  AudioObjectID id;
  CATapDescription description;
  AudioStreamBasicDescription format;
};

// Holds copies rather than a pointer to the tap, so the device keeps its format even after that
// tap is destroyed.
struct Aggregate {
  AudioObjectID id;
  Value description;
  std::string uid;
  AudioStreamBasicDescription format;  // that of its first tap
};

// IDs for taps and aggregate devices count up from here, and start here again after reset().
constexpr AudioObjectID kFirstMadeObject = 1000;

// Everything below is guarded by the mutex. Live objects and created ones are kept in separate
// lists: a destroy call removes from the live list only, so a test can still see what was made.
struct State {
  std::mutex mutex;
  std::condition_variable stopped;  // wakes delivery threads between cycles
  uint64_t generation = 1;          // bumped by reset()

  std::vector<Process> processes;
  // Cap on the next list read, which uses it up. Empty means no cap.
  std::optional<size_t> shrinkKeep;
  Device defaultDevice;
  AudioStreamBasicDescription tapFormat = defaultTapFormat();
  // Copied into the delivery thread at start, so a change applies from the next start on.
  CyclePlan plan;
  std::vector<Rule> rules;
  // Kept in the order they were added. When several match, the last one wins.
  std::vector<SizeOverride> sizes;
  std::vector<Call> calls;

  AudioObjectID nextObject = kFirstMadeObject;
  std::vector<Tap> taps;  // live ones
  std::vector<Aggregate> aggregates;
  std::vector<CATapDescription> createdTaps;
  std::vector<Value> createdAggregates;
  std::vector<AudioDeviceIOProc*> procs;  // never freed: queued cycles point at them
};

State& state() {
  // C++ runs this initialisation once even if several threads arrive together. As the object is
  // never deleted, a thread that is still running at exit finds a valid mutex.
  static State* s = new State;
  return *s;
}

using Lock = std::unique_lock<std::mutex>;

// Appends the call before its outcome is known, so failed calls show up in the log too. The
// reference lets the caller add details such as a new object's ID, but it points into a vector:
// use it only while holding the lock and before the next record().
Call& record(State& s, const char* function, AudioObjectID object,
             const AudioObjectPropertyAddress* address = nullptr) {
  Call call;
  call.function = function;
  call.object = object;
  if (address) call.address = *address;
  s.calls.push_back(std::move(call));
  return s.calls.back();
}

// The newest rule for this call, or 0. A rule with a selector only matches
// the property calls.
OSStatus ruled(const State& s, const Call& call, bool hasAddress) {
  // Runs from newest to oldest, so a rule added later overrides an earlier one for the same call.
  // With a general rule added first and one for object 5 second, a call on object 5 gets the
  // second status and other objects get the first.
  for (auto rule = s.rules.rbegin(); rule != s.rules.rend(); ++rule) {
    if (rule->function != call.function) continue;
    // The address is consulted only when there is one, because a call without an address has no
    // selector to compare.
    if (rule->selector != 0 && (!hasAddress || rule->selector != call.address.mSelector))
      continue;
    if (rule->object != 0 && rule->object != call.object) continue;
    return rule->status;
  }
  return kAudioHardwareNoError;
}

const Process* findProcess(const State& s, AudioObjectID object) {
  // Unknown means "no object", so it must not match a scripted process whose object was left at
  // that value.
  if (object == kAudioObjectUnknown) return nullptr;
  for (const Process& process : s.processes)
    if (process.object == object) return &process;
  return nullptr;
}

// The pointer leads into s.taps and is good only until that vector changes.
Tap* findTap(State& s, AudioObjectID object) {
  for (Tap& tap : s.taps)
    if (tap.id == object) return &tap;
  return nullptr;
}

Aggregate* findAggregate(State& s, AudioObjectID object) {
  for (Aggregate& aggregate : s.aggregates)
    if (aggregate.id == object) return &aggregate;
  return nullptr;
}

// A device left unset by the script has the unknown ID, and then no object counts as the default.
bool isDefaultDevice(const State& s, AudioObjectID object) {
  return object != kAudioObjectUnknown && s.defaultDevice.object == object;
}

bool isDevice(State& s, AudioObjectID object) {
  return isDefaultDevice(s, object) || findAggregate(s, object) != nullptr;
}

bool isObject(State& s, AudioObjectID object) {
  return object == kAudioObjectSystemObject || findProcess(s, object) ||
         isDevice(s, object) || findTap(s, object);
}

// Steps over IDs the script uses itself: if a scripted process is object 1000, the first tap
// becomes 1001. The counter moves on after each ID, so a destroyed object's ID is not handed out
// again straight away.
AudioObjectID newObject(State& s) {
  while (isObject(s, s.nextObject) || s.nextObject == kAudioObjectUnknown) ++s.nextObject;
  return s.nextObject++;
}

// Compares addresses and reads a proc only after a match, so an ID that is stale or was never
// issued is simply not found. Destroyed procs stay in the list but count as absent.
AudioDeviceIOProc* findProc(State& s, AudioDeviceIOProcID id) {
  if (id == nullptr) return nullptr;
  for (AudioDeviceIOProc* proc : s.procs)
    if (proc == id && !proc->destroyed) return proc;
  return nullptr;
}

// Records a call on an IO proc, applies the failure rules, and finds the
// proc, which must belong to device.
OSStatus procCall(State& s, const char* function, AudioObjectID device,
                  AudioDeviceIOProcID procID, AudioDeviceIOProc** proc) {
  // The ID is logged before any check, so the log shows what the caller passed even if it is
  // wrong.
  Call& call = record(s, function, device);
  call.procID = procID;
  // A scripted failure comes ahead of the validity checks, so it applies even to a bad device or
  // proc. On this path *proc is left untouched.
  if (OSStatus status = ruled(s, call, false)) return status;
  if (!isDevice(s, device)) return kAudioHardwareBadObjectError;
  *proc = findProc(s, procID);
  // A live proc is refused when it is named together with a device other than its own.
  if (!*proc || (*proc)->device != device) return kAudioHardwareBadObjectError;
  return kAudioHardwareNoError;
}


// What a property holds. Strings are made into references only when read.
struct Property {
  // When this is not the no-error status, the other fields mean nothing.
  OSStatus status = kAudioHardwareNoError;
  std::vector<uint8_t> bytes;       // a value, or the whole list
  bool isList = false;              // 'prs#': a list of object IDs
  bool isString = false;
  // Kept as text so that a size query, or a read that fails for lack of room, creates no string
  // reference.
  std::optional<std::string> text;  // isString: nullopt is a null reference
  // A string counts as one reference, whatever the length of its text.
  uint32_t size() const { return isString ? uint32_t(sizeof(CFStringRef)) : uint32_t(bytes.size()); }
};

// Copies the raw bytes, so T must be trivially copyable. The reported size is that of the field's
// own type.
template <typename T>
Property valueProperty(const T& v) {
  Property p;
  p.bytes.resize(sizeof(T));
  std::memcpy(p.bytes.data(), &v, sizeof(T));
  return p;
}

Property stringProperty(const std::optional<std::string>& text) {
  Property p;
  p.isString = true;
  p.text = text;
  return p;
}

Property failed(OSStatus status) {
  Property p;
  p.status = status;
  return p;
}

// Answers both the size query and the read, so the two agree unless the script overrides the size.
// An object that does not exist gives a bad-object error, while a property the object lacks gives
// an unknown-property error. Must be called with the lock held.
Property lookUp(State& s, AudioObjectID object, const AudioObjectPropertyAddress& address,
                uint32_t qualifierSize, const void* qualifier) {
  if (!isObject(s, object)) return failed(kAudioHardwareBadObjectError);
  // Every property here lives in the global scope, main element only.
  if (address.mScope != kAudioObjectPropertyScopeGlobal ||
      address.mElement != kAudioObjectPropertyElementMain)
    return failed(kAudioHardwareUnknownPropertyError);
  AudioObjectPropertySelector selector = address.mSelector;

  // The kinds of object are tried one after another, and each branch returns, so an ID found as a
  // process is not looked up as a device.
  if (object == kAudioObjectSystemObject) {
    if (selector == kAudioHardwarePropertyProcessObjectList) {
      Property p;
      p.isList = true;
      for (const Process& process : s.processes) {
        // Appends the ID's bytes in native order, so the result can be copied out as an array of
        // IDs. With no processes the list is empty, which is not an error.
        const auto* b = reinterpret_cast<const uint8_t*>(&process.object);
        p.bytes.insert(p.bytes.end(), b, b + sizeof(AudioObjectID));
      }
      return p;
    }
    if (selector == kAudioHardwarePropertyTranslatePIDToProcessObject) {
      // The PID to translate arrives as the qualifier and must be exactly four bytes.
      if (qualifier == nullptr || qualifierSize != sizeof(int32_t))
        return failed(kAudio_ParamError);
      int32_t pid;
      // Copied rather than read through a cast pointer, since the caller's qualifier need not be
      // aligned.
      std::memcpy(&pid, qualifier, sizeof pid);
      // A PID without a process object is no failure: the call succeeds and yields the unknown
      // object. If two processes share a PID, the first in the list is returned.
      AudioObjectID found = kAudioObjectUnknown;
      for (const Process& process : s.processes) {
        if (process.pid == pid) {
          found = process.object;
          break;
        }
      }
      return valueProperty(found);
    }
    // With no default device scripted, this also succeeds and yields the unknown object.
    if (selector == kAudioHardwarePropertyDefaultSystemOutputDevice)
      return valueProperty(s.defaultDevice.object);
    return failed(kAudioHardwareUnknownPropertyError);
  }
  if (const Process* process = findProcess(s, object)) {
    if (selector == kAudioProcessPropertyIsRunningInput) return valueProperty(process->runningInput);
    if (selector == kAudioProcessPropertyPID) return valueProperty(process->pid);
    if (selector == kAudioProcessPropertyBundleID) return stringProperty(process->bundle);
    return failed(kAudioHardwareUnknownPropertyError);
  }
  if (isDefaultDevice(s, object)) {
    if (selector == kAudioDevicePropertyDeviceUID) return stringProperty(s.defaultDevice.uid);
    return failed(kAudioHardwareUnknownPropertyError);
  }
  if (Aggregate* aggregate = findAggregate(s, object)) {
    if (selector == kAudioDevicePropertyDeviceUID) return stringProperty(aggregate->uid);
    return failed(kAudioHardwareUnknownPropertyError);
  }
  if (Tap* tap = findTap(s, object)) {
    if (selector == kAudioTapPropertyFormat) return valueProperty(tap->format);
    return failed(kAudioHardwareUnknownPropertyError);
  }
  return failed(kAudioHardwareUnknownPropertyError);
}

// The aggregate description's checks: the keys the tool's devices are made
// with, of the right kinds, and taps that exist. Unknown keys are refused so
// that a misspelt key shows up as a failure rather than a silent default.
bool onlyKeys(const Value& dictionary, std::initializer_list<std::string_view> keys) {
  // The caller must have checked that the value is a dictionary. An empty one passes, so required
  // keys are tested separately.
  const Value::Dictionary& entries = dictionary.dictionary();
  for (size_t i = 0; i < entries.size(); ++i) {
    bool known = false;
    for (std::string_view key : keys) known = known || entries[i].key == key;
    if (!known) return false;
    // Compares each key with those before it, so a key given twice is refused and a later find()
    // has only one entry to choose.
    for (size_t j = 0; j < i; ++j)
      if (entries[j].key == entries[i].key) return false;
  }
  return true;
}

// True only if the key is present and holds a string, which makes it fine to dereference find()
// and call string() afterwards.
bool hasString(const Value& dictionary, const char* key) {
  const Value* v = dictionary.find(key);
  return v && v->isString();
}

bool hasBoolean(const Value& dictionary, const char* key) {
  const Value* v = dictionary.find(key);
  return v && v->isBoolean();
}

// The first tap of a valid description, or null when it is not valid.
const Tap* checkAggregate(State& s, const Value& d) {
  if (!d.isDictionary()) return nullptr;
  if (!onlyKeys(d, {kAudioAggregateDeviceNameKey, kAudioAggregateDeviceUIDKey,
                    kAudioAggregateDeviceIsPrivateKey, kAudioAggregateDeviceIsStackedKey,
                    kAudioAggregateDeviceTapAutoStartKey, kAudioAggregateDeviceTapListKey,
                    kAudioAggregateDeviceMainSubDeviceKey,
                    kAudioAggregateDeviceSubDeviceListKey}))
    return nullptr;
  if (!hasString(d, kAudioAggregateDeviceNameKey) || !hasString(d, kAudioAggregateDeviceUIDKey) ||
      !hasBoolean(d, kAudioAggregateDeviceIsPrivateKey) ||
      !hasBoolean(d, kAudioAggregateDeviceIsStackedKey) ||
      !hasBoolean(d, kAudioAggregateDeviceTapAutoStartKey))
    return nullptr;
  // A device UID names one device.
  const std::string& uid = d.find(kAudioAggregateDeviceUIDKey)->string();
  // Only live devices are compared, so a UID is free again once its device has been destroyed.
  for (const Aggregate& other : s.aggregates)
    if (other.uid == uid) return nullptr;

  const Value* taps = d.find(kAudioAggregateDeviceTapListKey);
  if (!taps || !taps->isArray() || taps->array().empty()) return nullptr;
  const Tap* first = nullptr;
  // Every entry must pass, not just the first: one that names no live tap rejects the whole
  // description.
  for (const Value& entry : taps->array()) {
    if (!entry.isDictionary() || !onlyKeys(entry, {kAudioSubTapUIDKey, kAudioSubTapDriftCompensationKey}))
      return nullptr;
    if (!hasString(entry, kAudioSubTapUIDKey)) return nullptr;
    const Value* drift = entry.find(kAudioSubTapDriftCompensationKey);
    if (drift && !drift->isBoolean()) return nullptr;
    const std::string& tapUID = entry.find(kAudioSubTapUIDKey)->string();
    const Tap* named = nullptr;
    // A tap is named by the upper-case text of its UUID, compared exactly, so a lower-case UID
    // finds nothing.
    for (const Tap& tap : s.taps)
      if (tap.description.UUID().UUIDString() == tapUID) named = &tap;
    if (!named) return nullptr;
    // The order of the list matters here, because the first tap's format becomes that of the
    // device.
    if (!first) first = named;
  }

  const Value* main = d.find(kAudioAggregateDeviceMainSubDeviceKey);
  const Value* subdevices = d.find(kAudioAggregateDeviceSubDeviceListKey);
  // Both keys or neither: a main sub-device without a list is refused, and so is a list without a
  // main one.
  if ((main == nullptr) != (subdevices == nullptr)) return nullptr;
  if (main) {
    if (!main->isString() || !subdevices->isArray()) return nullptr;
    // The main sub-device is one of the sub-devices.
    bool listed = false;
    for (const Value& entry : subdevices->array()) {
      if (!entry.isDictionary() || !onlyKeys(entry, {kAudioSubDeviceUIDKey}) ||
          !hasString(entry, kAudioSubDeviceUIDKey))
        return nullptr;
      // The loop goes on after a match so that the remaining entries are still checked for their
      // form.
      listed = listed || entry.find(kAudioSubDeviceUIDKey)->string() == main->string();
    }
    if (!listed) return nullptr;
  }
  return first;
}

// One cycle's input, owned by the closure that hands it to the block.
struct Cycle {
  static constexpr uint32_t kRoom = 16;  // buffer records fill may use
  std::vector<uint64_t> listStorage;     // an AudioBufferList, 8-byte aligned
  // The list's mData pointers lead into these vectors, so they must not be resized while the cycle
  // is in use.
  std::vector<std::vector<uint8_t>> samples;
  // Handed to the block with zero buffers, as this is a capture-only cycle.
  AudioBufferListWith<1> output{};
  AudioTimeStamp now{};
  AudioTimeStamp inputTime{};

  // Valid once makeCycle has sized the storage.
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(listStorage.data()); }
};

// Builds a cycle of silence in the given format, which the plan's fill may then overwrite. Shared
// ownership keeps the samples alive until the queued closure has finished with them.
std::shared_ptr<Cycle> makeCycle(const AudioStreamBasicDescription& format, uint32_t frames,
                                 uint64_t index) {
  auto cycle = std::make_shared<Cycle>();
  bool interleaved = (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0;
  // Interleaved stereo gives one buffer of two channels, and non-interleaved stereo gives two
  // buffers of one channel each.
  uint32_t buffers = interleaved ? 1 : format.mChannelsPerFrame;
  // There is room for at least kRoom records even if fewer are used, so fill can raise the buffer
  // count without writing past the list.
  uint32_t room = std::max(buffers, Cycle::kRoom);
  size_t bytes = offsetof(AudioBufferList, mBuffers) + room * sizeof(AudioBuffer);
  // Rounds up to whole 8-byte words, so that the list is aligned and a partial last word is not
  // lost: 20 bytes would take 3 words. The zeros leave unused records empty.
  cycle->listStorage.assign((bytes + 7) / 8, 0);
  AudioBufferList* list = cycle->list();
  list->mNumberBuffers = buffers;
  // Sized before any mData pointer is taken, so the outer vector does not move afterwards.
  cycle->samples.resize(buffers);
  for (uint32_t i = 0; i < buffers; ++i) {
    // Non-interleaved: mBytesPerFrame is that of one channel.
    cycle->samples[i].assign(size_t(frames) * format.mBytesPerFrame, 0);
    list->mBuffers[i].mNumberChannels = interleaved ? format.mChannelsPerFrame : 1;
    list->mBuffers[i].mDataByteSize = uint32_t(cycle->samples[i].size());
    list->mBuffers[i].mData = cycle->samples[i].data();
  }
  cycle->output.mNumberBuffers = 0;
  // Sample time is worked out from the cycle number: with 480 frames per cycle, cycle 3 starts at
  // sample 1440.
  cycle->inputTime.mSampleTime = double(index) * frames;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Host time is in nanoseconds here: 12 seconds and 5 nanoseconds become 12000000005.
  cycle->now.mHostTime = uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
  cycle->now.mSampleTime = cycle->inputTime.mSampleTime;
  cycle->inputTime.mHostTime = cycle->now.mHostTime;
  return cycle;
}

// Tells whether one particular run is still wanted. The lock must be held. A reset changes the
// generation, a restart the epoch, and a stop or destroy the flags, so each of them ends the run.
bool live(const State& s, const AudioDeviceIOProc* proc, uint64_t generation, uint64_t epoch) {
  return s.generation == generation && proc->generation == generation && proc->running &&
         !proc->destroyed && proc->epoch == epoch;
}

// Body of the delivery thread. Plan and format are its own copies, so it needs the lock only to
// check that the run is live and to wait.
void deliver(AudioDeviceIOProc* proc, uint64_t generation, uint64_t epoch, CyclePlan plan,
             AudioStreamBasicDescription format) {
  State& s = state();
  // A negative count runs until stopped, and zero delivers nothing. The sign is tested first
  // because the conversion to unsigned would turn -1 into a huge number.
  for (uint64_t index = 0; plan.count < 0 || index < uint64_t(plan.count); ++index) {
    {
      Lock lock(s.mutex);
      if (!live(s, proc, generation, epoch)) return;
    }
    std::shared_ptr<Cycle> cycle = makeCycle(format, plan.frames, index);
    // Called on this thread without the lock, so fill may itself use the script functions or stop
    // the device.
    if (plan.fill) plan.fill(index, cycle->list());
    // Checked again when the queue gets to it: a stop drops what is queued.
    proc->queue.async([proc, generation, epoch, cycle] {
      // The closure holds the proc as a plain pointer, which stays valid because procs are not
      // freed.
      State& s = state();
      {
        Lock lock(s.mutex);
        if (!live(s, proc, generation, epoch)) return;
      }
      // The lock has been released by now. The mutex is not recursive, so a block that called
      // AudioDeviceStop while it was held would deadlock.
      proc->block(&cycle->now, cycle->list(), &cycle->inputTime, cycle->output.list(),
                  &cycle->now);
    });
    Lock lock(s.mutex);
    // The wait releases the lock and ends early when the run is no longer live, so a stop need not
    // sit out the period. The predicate also covers a stop that came before the wait and wakes
    // meant for other procs. The first cycle is queued without any wait.
    s.stopped.wait_for(lock, std::chrono::duration<double>(plan.periodSeconds),
                       [&] { return !live(s, proc, generation, epoch); });
  }
}

// Ends a proc's delivery. The delivery thread is joined unless this is that
// thread; the capture queue is never waited for, so a block that is running
// may finish its cycle, and one that stops its own device does not deadlock.
void halt(State& s, Lock& lock, AudioDeviceIOProc* proc) {
  // Cleared before the notify, so that the woken thread finds its run over.
  proc->running = false;
  // Moved out while the lock is held, so a second caller that gets in during the join finds
  // nothing joinable and returns at once.
  std::thread delivery = std::move(proc->delivery);
  s.stopped.notify_all();
  if (!delivery.joinable()) return;
  // Happens when fill stops its own device. A thread cannot join itself, so it is detached and
  // leaves its loop at the next check.
  if (delivery.get_id() == std::this_thread::get_id()) {
    delivery.detach();
    return;
  }
  // The delivery thread needs the mutex to see that it has to end, so joining with the lock held
  // would deadlock. Other calls may change the state in this gap: callers must not rely on
  // pointers or iterators into its vectors after halt().
  lock.unlock();
  delivery.join();
  lock.lock();
}

}  // namespace

void failWith(std::string function, OSStatus status, AudioObjectPropertySelector selector,
              AudioObjectID object) {
  State& s = state();
  Lock lock(s.mutex);
  // Appended even if a similar rule exists, since the newest match is the one used.
  s.rules.push_back(Rule{std::move(function), status, selector, object});
}

void reset() {
  State& s = state();
  Lock lock(s.mutex);
  // Raised rather than set back, so that threads and queued cycles from the old script cannot
  // match the new one.
  ++s.generation;
  // Running threads are let go, not joined: they see the new generation and
  // end on their own.
  for (AudioDeviceIOProc* proc : s.procs) {
    // Detached threads may still look at these objects, so the flags are set along with the
    // generation.
    proc->running = false;
    proc->destroyed = true;
    if (proc->delivery.joinable()) proc->delivery.detach();
  }
  s.stopped.notify_all();
  // Drops the pointers and not the objects, because old threads and closures may still use them.
  // Old IDs are no longer found from here on.
  s.procs.clear();
  s.processes.clear();
  s.shrinkKeep.reset();
  s.defaultDevice = Device{};
  s.tapFormat = defaultTapFormat();
  s.plan = CyclePlan{};
  s.rules.clear();
  s.sizes.clear();
  s.calls.clear();
  // IDs repeat from one script to the next, so an ID kept across a reset may name a different
  // object.
  s.nextObject = kFirstMadeObject;
  s.taps.clear();
  s.aggregates.clear();
  s.createdTaps.clear();
  s.createdAggregates.clear();
}

void setProcesses(std::vector<Process> processes) {
  State& s = state();
  Lock lock(s.mutex);
  s.processes = std::move(processes);
}

void shrinkProcessListAfterSizeQuery(size_t keep) {
  State& s = state();
  Lock lock(s.mutex);
  // Waits for the next successful list read. A size query in between still reports the full list.
  s.shrinkKeep = keep;
}

void reportDataSize(AudioObjectPropertySelector selector, uint32_t size, AudioObjectID object) {
  State& s = state();
  Lock lock(s.mutex);
  s.sizes.push_back(SizeOverride{selector, size, object});
}

void setDefaultOutputDevice(Device device) {
  State& s = state();
  Lock lock(s.mutex);
  // Replaces the device as a whole. IO procs made on the old one remain, but calls that name its
  // ID fail unless an aggregate has that ID.
  s.defaultDevice = std::move(device);
}

void setTapFormat(const AudioStreamBasicDescription& format) {
  State& s = state();
  Lock lock(s.mutex);
  s.tapFormat = format;
}

// Interleaved stereo in 32-bit float: two channels of 4 bytes make the 8 bytes per frame, and PCM
// has one frame per packet. Change these fields together, since makeCycle sizes its buffers from
// them.
AudioStreamBasicDescription defaultTapFormat() {
  AudioStreamBasicDescription format{};
  format.mSampleRate = 48000;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerPacket = 8;
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = 8;
  format.mChannelsPerFrame = 2;
  format.mBitsPerChannel = 32;
  return format;
}

void setCyclePlan(CyclePlan plan) {
  State& s = state();
  Lock lock(s.mutex);
  s.plan = std::move(plan);
}

std::vector<CATapDescription> createdTaps() {
  State& s = state();
  Lock lock(s.mutex);
  // Returns a copy made under the lock, so the caller can read it while audio calls go on.
  return s.createdTaps;
}

std::vector<Value> createdAggregateDevices() {
  State& s = state();
  Lock lock(s.mutex);
  return s.createdAggregates;
}

// Lists destroyed procs as well, with their flags as they are at this moment. Only reset() empties
// the list.
std::vector<IOProc> createdIOProcs() {
  State& s = state();
  Lock lock(s.mutex);
  std::vector<IOProc> procs;
  for (AudioDeviceIOProc* proc : s.procs) {
    procs.push_back(IOProc{proc, proc->device,
                           proc->queue.label(), proc->queue.qos(), proc->running,
                           proc->destroyed});
  }
  return procs;
}

std::vector<Call> calls() {
  State& s = state();
  Lock lock(s.mutex);
  return s.calls;
}

void clearCalls() {
  State& s = state();
  Lock lock(s.mutex);
  // Clears the log alone; rules and objects stay, so a test can look at just the calls of its next
  // step.
  s.calls.clear();
}

}  // namespace sim

using sim::Lock;
using sim::State;

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        uint32_t qualifierSize, const void* qualifier,
                                        uint32_t* outDataSize) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioObjectGetPropertyDataSize", object, address);
  call.qualifierSize = qualifierSize;
  // The bytes are copied because the caller's qualifier may be gone by the time the log is read.
  if (qualifier && qualifierSize) {
    const auto* b = static_cast<const uint8_t*>(qualifier);
    call.qualifier.assign(b, b + qualifierSize);
  }
  // A missing address is passed on as such, so that rules with a selector do not match it.
  if (OSStatus status = sim::ruled(s, call, address != nullptr)) return status;
  if (!address || !outDataSize) return kAudio_ParamError;
  sim::Property property = sim::lookUp(s, object, *address, qualifierSize, qualifier);
  if (property.status != kAudioHardwareNoError) return property.status;
  *outDataSize = property.size();
  // No early exit: the last matching override stands. Overrides come after the lookup, so they
  // cannot make a missing property succeed.
  for (const sim::SizeOverride& size : s.sizes) {
    if (size.selector == address->mSelector && (size.object == 0 || size.object == object))
      *outDataSize = size.size;
  }
  return kAudioHardwareNoError;
}

OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                    const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier,
                                    uint32_t* ioDataSize, void* outData) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioObjectGetPropertyData", object, address);
  call.qualifierSize = qualifierSize;
  if (qualifier && qualifierSize) {
    const auto* b = static_cast<const uint8_t*>(qualifier);
    call.qualifier.assign(b, b + qualifierSize);
  }
  // The room offered is logged now, because *ioDataSize is overwritten with the size delivered.
  if (ioDataSize) call.dataSize = *ioDataSize;
  if (OSStatus status = sim::ruled(s, call, address != nullptr)) return status;
  if (!address || !ioDataSize || !outData) return kAudio_ParamError;
  sim::Property property = sim::lookUp(s, object, *address, qualifierSize, qualifier);
  if (property.status != kAudioHardwareNoError) return property.status;
  // A value given too little room fails; more room than needed gets only
  // the value's bytes. A list gets the whole objects that fit, as Core
  // Audio's array properties do.
  if (!property.isList && *ioDataSize < property.size()) return kAudioHardwareBadPropertySizeError;
  if (property.isString) {
    // The reference is created only when the read is sure to succeed. Missing text yields a null
    // reference together with a success status.
    CFStringRef string = property.text ? CFStringCreateWithUTF8(*property.text) : nullptr;
    std::memcpy(outData, &string, sizeof string);
    *ioDataSize = sizeof string;
    return kAudioHardwareNoError;
  }
  if (property.isList) {
    // Division drops a partial ID: with three processes (12 bytes) and room for 10, keep is 2 and
    // 8 bytes are returned.
    size_t keep = std::min(property.bytes.size(), size_t(*ioDataSize)) / sizeof(AudioObjectID);
    if (s.shrinkKeep) {
      // The cap can only shorten the result, as if processes had ended since the size was asked
      // for. It is cleared at once, so the following read is complete again.
      keep = std::min(keep, *s.shrinkKeep);
      s.shrinkKeep.reset();
    }
    property.bytes.resize(keep * sizeof(AudioObjectID));
  }
  // An empty list has nothing to copy, and its data pointer may be null, which memcpy does not
  // allow. The size then becomes 0.
  if (!property.bytes.empty()) std::memcpy(outData, property.bytes.data(), property.bytes.size());
  *ioDataSize = uint32_t(property.bytes.size());
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description,
                                       AudioObjectID* outTapID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioHardwareCreateProcessTap", kAudioObjectUnknown);
  if (OSStatus status = sim::ruled(s, call, false)) return status;
  if (!outTapID) return kAudio_ParamError;
  // The ID is taken only after the checks, so a failed call uses none up.
  AudioObjectID id = sim::newObject(s);
  s.taps.push_back(sim::Tap{id, description, s.tapFormat});
  s.createdTaps.push_back(description);
  // The log entry started out with the unknown object and now names the tap that was made.
  call.object = id;
  *outTapID = id;
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioHardwareDestroyProcessTap", tapID);
  if (OSStatus status = sim::ruled(s, call, false)) return status;
  for (auto tap = s.taps.begin(); tap != s.taps.end(); ++tap) {
    if (tap->id == tapID) {
      // Devices built on the tap are left alone; they hold their own copy of its format.
      s.taps.erase(tap);
      return kAudioHardwareNoError;
    }
  }
  return kAudioHardwareBadObjectError;
}

OSStatus AudioHardwareCreateAggregateDevice(const Value& description,
                                            AudioObjectID* outDeviceID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioHardwareCreateAggregateDevice", kAudioObjectUnknown);
  if (OSStatus status = sim::ruled(s, call, false)) return status;
  if (!outDeviceID) return kAudio_ParamError;
  const sim::Tap* first = sim::checkAggregate(s, description);
  if (!first) return kAudioHardwareIllegalOperationError;
  // Copied now, so nothing below depends on the pointer into s.taps.
  AudioStreamBasicDescription format = first->format;
  AudioObjectID id = sim::newObject(s);
  s.aggregates.push_back(sim::Aggregate{
      id, description, description.find(kAudioAggregateDeviceUIDKey)->string(), format});
  s.createdAggregates.push_back(description);
  call.object = id;
  *outDeviceID = id;
  return kAudioHardwareNoError;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioHardwareDestroyAggregateDevice", deviceID);
  if (OSStatus status = sim::ruled(s, call, false)) return status;
  auto found = s.aggregates.begin();
  while (found != s.aggregates.end() && found->id != deviceID) ++found;
  if (found == s.aggregates.end()) return kAudioHardwareBadObjectError;
  // Removed first, so that calls which get in while halt() has released the lock already find no
  // such device.
  s.aggregates.erase(found);
  // Its IO procs go with it.
  for (AudioDeviceIOProc* proc : std::vector<AudioDeviceIOProc*>(s.procs)) {
    // Procs of other devices are left running. Those destroyed earlier have been halted already.
    if (proc->device != deviceID || proc->destroyed) continue;
    proc->destroyed = true;
    sim::halt(s, lock, proc);
  }
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID,
                                            AudioObjectID device, DispatchQueue queue,
                                            AudioDeviceIOBlock block) {
  State& s = sim::state();
  Lock lock(s.mutex);
  sim::Call& call = sim::record(s, "AudioDeviceCreateIOProcIDWithBlock", device);
  if (OSStatus status = sim::ruled(s, call, false)) return status;
  // All three are checked before the proc is made, because the delivery code uses queue and block
  // without testing them.
  if (!outIOProcID || !queue.valid() || !block) return kAudio_ParamError;
  if (!sim::isDevice(s, device)) return kAudioHardwareBadObjectError;
  // Creating a proc starts no thread. The generation ties it to the current script.
  auto* proc = new AudioDeviceIOProc(device, queue, std::move(block), s.generation);
  s.procs.push_back(proc);
  call.procID = proc;
  *outIOProcID = proc;
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  AudioDeviceIOProc* proc = nullptr;
  if (OSStatus status = sim::procCall(s, "AudioDeviceStart", device, procID, &proc)) return status;
  // Starting twice is harmless: the second call succeeds and the present run goes on with its
  // epoch unchanged.
  if (proc->running) return kAudioHardwareNoError;
  proc->running = true;
  // Raised before the thread is made, which is given the new value as the mark of its run.
  ++proc->epoch;
  AudioStreamBasicDescription format = s.tapFormat;
  // An aggregate uses the format of its first tap. The default device has none of its own and uses
  // the script's current tap format.
  if (const sim::Aggregate* aggregate = sim::findAggregate(s, device)) format = aggregate->format;
  // A thread left over from an earlier run that stopped itself has ended
  // its loop already; it is let go.
  if (proc->delivery.joinable()) proc->delivery.detach();
  // Assigning to a std::thread that is still joinable ends the program, so the old one must be let
  // go first. The new thread waits at its first check until this call releases the lock.
  proc->delivery = std::thread(sim::deliver, proc, s.generation, proc->epoch, s.plan, format);
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  AudioDeviceIOProc* proc = nullptr;
  if (OSStatus status = sim::procCall(s, "AudioDeviceStop", device, procID, &proc)) return status;
  // Also fine for a proc that is not running: there is no thread to join, and the call succeeds.
  sim::halt(s, lock, proc);
  return kAudioHardwareNoError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID) {
  State& s = sim::state();
  Lock lock(s.mutex);
  AudioDeviceIOProc* proc = nullptr;
  if (OSStatus status = sim::procCall(s, "AudioDeviceDestroyIOProcID", device, procID, &proc)) return status;
  // Set before halt() releases the lock, so that no other call can find and restart the proc
  // during the join.
  proc->destroyed = true;
  sim::halt(s, lock, proc);
  return kAudioHardwareNoError;
}
