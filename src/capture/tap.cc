#include "capture/tap.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "audio_object/properties.h"
#include "base/fail.h"
#include "capture/sample_path.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"

namespace vep {
namespace {

[[noreturn]] void failWithStatus(const char* prefix, OSStatus status) {
  fail(std::string(prefix) + std::to_string(status) + ")", 2);
}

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
  outFormat = AVAudioFormat::initWithCommonFormat(AVAudioPCMFormatInt16, kOutputRate, 2, true);
}

void Tap::start(int32_t excluding) {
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
    failWithStatus("couldn't create the process tap (", status);
  tapID = newTap;

  std::optional<AudioStreamBasicDescription> format =
      readValue(tapID, kAudioTapPropertyFormat, AudioStreamBasicDescription{});
  if (!format) fail("the tap has no format", 2);
  inFormat = AVAudioFormat::initWithStreamDescription(*format);
  if (!inFormat) fail("the tap has no format", 2);
  // Without a converter the capture runs on and writes nothing.
  converter = AVAudioConverter::initFromFormat(inFormat, outFormat);

  AudioObjectID newDevice = kAudioObjectUnknown;
  if (OSStatus status = AudioHardwareCreateAggregateDevice(
          aggregateDescription(description.UUID(), defaultOutputUID()), &newDevice))
    failWithStatus("couldn't create the capture device (", status);
  aggregateID = newDevice;

  DispatchQueue queue = DispatchQueue::serial("vepaudio.tap", DispatchQoS::UserInitiated, 0);
  std::weak_ptr<Tap> weak = weak_from_this();
  AudioDeviceIOBlock block = [weak](const AudioTimeStamp*, const AudioBufferList* input,
                                    const AudioTimeStamp*, AudioBufferList*,
                                    const AudioTimeStamp*) {
    if (std::shared_ptr<Tap> tap = weak.lock()) tap->delivery(input);
  };
  AudioDeviceIOProcID newProc = nullptr;
  if (OSStatus status = AudioDeviceCreateIOProcIDWithBlock(&newProc, aggregateID, queue, block))
    failWithStatus("couldn't attach to the capture device (", status);
  procID = newProc;

  if (OSStatus status = AudioDeviceStart(aggregateID, procID))
    failWithStatus("couldn't start capturing (", status);
}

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
  if (!device || *device == kAudioObjectUnknown) return std::nullopt;
  return readString(*device, kAudioDevicePropertyDeviceUID);
}

void stopAndExit(Tap& tap) {
  static std::atomic<bool> stopping{false};
  if (stopping.exchange(true)) return;
  tap.stop();
  exit(0);
}

}  // namespace vep
