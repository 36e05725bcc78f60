// PipeWire backing of process taps, aggregate (capture) devices and IO procs.
#include "platform/core_audio.h"
#include "platform/core_audio_pipewire.h"

// Refuses without writing the output ID, so a caller's variable keeps its earlier value and only
// the status tells of the failure.
OSStatus AudioHardwareCreateProcessTap(const CATapDescription&, AudioObjectID*) {
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioHardwareDestroyProcessTap(AudioObjectID) {
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioHardwareCreateAggregateDevice(const Value&, AudioObjectID*) {
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID) {
  return kAudioHardwareIllegalOperationError;
}

// The block is dropped with the arguments and never run, and no proc ID is handed out for the
// start, stop and destroy calls below.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID*, AudioObjectID,
                                            DispatchQueue, AudioDeviceIOBlock) {
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioDeviceStart(AudioObjectID, AudioDeviceIOProcID) {
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioDeviceStop(AudioObjectID, AudioDeviceIOProcID) {
  return kAudioHardwareIllegalOperationError;
}

OSStatus AudioDeviceDestroyIOProcID(AudioObjectID, AudioDeviceIOProcID) {
  return kAudioHardwareIllegalOperationError;
}

namespace pwb {

// Answers that the object is bad, whatever the ID, instead of calling the operation illegal as the
// functions above do. The size is left unwritten, so it must not be used to allocate a buffer.
OSStatus tapObjectGetPropertyDataSize(AudioObjectID, const AudioObjectPropertyAddress*,
                                      uint32_t*) {
  return kAudioHardwareBadObjectError;
}

OSStatus tapObjectGetPropertyData(AudioObjectID, const AudioObjectPropertyAddress*,
                                  uint32_t*, void*) {
  return kAudioHardwareBadObjectError;
}

}  // namespace pwb
