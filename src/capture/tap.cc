// SPDX-License-Identifier: MIT
#include "capture/tap.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "audio_object/properties.h"
#include "base/fail.h"
#include "capture/sample_path.h"
#include "capture/setup_deadline.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"

namespace vep {
namespace {

// Closes the parenthesis that the prefix leaves open: kStartFailed with status -50 becomes
// "couldn't start capturing (-50)".
std::string withStatus(const char* prefix, OSStatus status) {
  return std::string(prefix) + std::to_string(status) + ")";
}

// A trailing "(" marks a message that takes a status; nextStep tests for it, so a new message must
// keep to this form.
constexpr const char* kCreateTapFailed = "couldn't create the process tap (";
constexpr const char* kNoFormat = "the tap has no format";
constexpr const char* kCreateDeviceFailed = "couldn't create the capture device (";
constexpr const char* kAttachFailed = "couldn't attach to the capture device (";
constexpr const char* kStartFailed = "couldn't start capturing (";

// A step that does not finish in time fails as if its call had found no
// server answering; a message that carries no status stays as it is.
void nextStep(SetupDeadline& deadline, const char* message) {
  const bool carriesStatus = std::string_view(message).ends_with("(");
  deadline.step(carriesStatus ? withStatus(message, kAudioHardwareNotRunningError) : message);
}

// Disarming comes first so that the deadline cannot fire while this failure is being written. If
// it has fired already, disarm() does not return and the deadline's line is the one reported.
[[noreturn]] void failStep(SetupDeadline& deadline, std::string message) {
  deadline.disarm();
  fail(message, 2);
}

// Describes a private device made of the tap and, if there is a default output, that output as
// main and only subdevice. An empty UID still counts as present; without a UID both of those keys
// are left out.
Value aggregateDescription(const ::UUID& tapUUID, const std::optional<std::string>& outputUID) {
  Value description{Value::Dictionary{}};
  description.set(kAudioAggregateDeviceNameKey, kTapName);
  description.set(kAudioAggregateDeviceUIDKey, ::UUID::random().UUIDString());
  description.set(kAudioAggregateDeviceIsPrivateKey, true);
  description.set(kAudioAggregateDeviceIsStackedKey, false);
  description.set(kAudioAggregateDeviceTapAutoStartKey, true);
  Value tap{Value::Dictionary{}};
  tap.set(kAudioSubTapDriftCompensationKey, true);
  tap.set(kAudioSubTapUIDKey, tapUUID.UUIDString());
  description.set(kAudioAggregateDeviceTapListKey, Value::Array{tap});
  if (outputUID) {
    description.set(kAudioAggregateDeviceMainSubDeviceKey, *outputUID);
    Value subDevice{Value::Dictionary{}};
    subDevice.set(kAudioSubDeviceUIDKey, *outputUID);
    description.set(kAudioAggregateDeviceSubDeviceListKey, Value::Array{subDevice});
  }
  return description;
}

}  // namespace

Tap::Tap() {
  // Two interleaved channels of 16-bit samples make 4 bytes a frame, which convert() relies on
  // when it turns frames into a byte count.
  outFormat = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, kOutputRate, 2, true);
}

void Tap::start(int32_t excluding) {
  SetupDeadline deadline(kSetupDeadlineSeconds);
  nextStep(deadline, kCreateTapFailed);
  std::vector<AudioObjectID> exclusion;
  if (std::optional<AudioObjectID> object = processObject(excluding)) exclusion.push_back(*object);
  if (std::optional<AudioObjectID> object = processObject(getpid())) exclusion.push_back(*object);

  CATapDescription description = CATapDescription::stereoGlobalTapButExcludeProcesses(exclusion);
  description.setUUID(::UUID::random());
  description.setName(kTapName);
  description.setPrivate(true);
  description.setMuteBehavior(CATapUnmuted);

  AudioObjectID newTap = kAudioObjectUnknown;
  if (OSStatus status = AudioHardwareCreateProcessTap(description, &newTap))
    failStep(deadline, withStatus(kCreateTapFailed, status));
  tapID = newTap;

  nextStep(deadline, kNoFormat);
  std::optional<AudioStreamBasicDescription> format =
      readValue(tapID, kAudioTapPropertyFormat, AudioStreamBasicDescription{});
  if (!format) failStep(deadline, kNoFormat);
  inFormat = AVAudioFormat::initWithStreamDescription(*format);
  if (!inFormat) failStep(deadline, kNoFormat);
  // Without a converter the capture runs on and writes nothing.
  converter = AVAudioConverter::initFromFormat(inFormat, outFormat);

  nextStep(deadline, kCreateDeviceFailed);
  AudioObjectID newDevice = kAudioObjectUnknown;
  if (OSStatus status = AudioHardwareCreateAggregateDevice(
          aggregateDescription(description.UUID(), defaultOutputUID()), &newDevice))
    failStep(deadline, withStatus(kCreateDeviceFailed, status));
  aggregateID = newDevice;

  nextStep(deadline, kAttachFailed);

  // A capture device that ends under us (someone removed the capture, as a
  // user stops a recorder) is a request to stop, not a failure: the same
  // stop and exit with status 0 as the other triggers, heard the way Core
  // Audio tells it, as IsAlive going to 0. The capture runs on if the
  // device cannot be watched: what it writes is still right.
  std::shared_ptr<Tap> self = shared_from_this();
  AudioObjectPropertyAddress alive{kAudioDevicePropertyDeviceIsAlive,
                                   kAudioObjectPropertyScopeGlobal,
                                   kAudioObjectPropertyElementMain};
  AudioObjectAddPropertyListenerBlock(
      aggregateID, &alive, DispatchQueue::global(),
      [self](uint32_t, const AudioObjectPropertyAddress*) {
        if (readValue<uint32_t>(self->aggregateID, kAudioDevicePropertyDeviceIsAlive, 1)
                .value_or(0) == 0)
          stopAndExit(*self);
      });

  DispatchQueue queue = DispatchQueue::serial("vepaudio.tap");
  std::weak_ptr<Tap> weak = weak_from_this();
  AudioDeviceIOBlock block = [weak](const AudioTimeStamp*, const AudioBufferList* input,
                                    const AudioTimeStamp*, AudioBufferList*,
                                    const AudioTimeStamp*) {
    if (std::shared_ptr<Tap> tap = weak.lock()) tap->delivery(input);
  };
  AudioDeviceIOProcID newProc = nullptr;
  if (OSStatus status = AudioDeviceCreateIOProcIDWithBlock(&newProc, aggregateID, queue, block))
    failStep(deadline, withStatus(kAttachFailed, status));
  procID = newProc;

  nextStep(deadline, kStartFailed);
  if (OSStatus status = AudioDeviceStart(aggregateID, procID))
    failStep(deadline, withStatus(kStartFailed, status));
}

// Takes things down in the reverse of the order in which start() made them and skips what was
// never made. The IDs are kept, so a second call repeats the same teardown calls.
void Tap::stop() {
  if (procID) {
    AudioDeviceStop(aggregateID, procID);
    AudioDeviceDestroyIOProcID(aggregateID, procID);
  }
  if (aggregateID != kAudioObjectUnknown) AudioHardwareDestroyAggregateDevice(aggregateID);
  if (tapID != kAudioObjectUnknown) AudioHardwareDestroyProcessTap(tapID);
}

std::optional<std::string> Tap::defaultOutputUID() {
  std::optional<AudioObjectID> device =
      readValue<AudioObjectID>(system, kAudioHardwarePropertyDefaultSystemOutputDevice, 0);
  // A successful read may still answer object 0, which means there is no such device.
  if (!device || *device == kAudioObjectUnknown) return std::nullopt;
  return readString(*device, kAudioDevicePropertyDeviceUID);
}

namespace {

// Set by the first end of the capture, whichever it is.
std::atomic<bool> stopping{false};

}  // namespace

void stopAndExit(Tap& tap) {
  if (stopping.exchange(true)) return;
  tap.stop();
  exit(0);
}

void stopAndFail(Tap& tap, const std::string& message, int status) {
  if (stopping.exchange(true)) return;
  tap.stop();
  fail(message, status);
}

bool readerGone(int error) {
  // EBADF: standard output is no longer open for writing at all.
  return error == EPIPE || error == ECONNRESET || error == EBADF;
}

std::string writeFailure(int error) {
  // Called once, as the process ends: strerror's buffer is not shared then.
  return std::string("couldn't write the stream (") + std::strerror(error) + ")";
}

}  // namespace vep
