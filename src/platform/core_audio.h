// SPDX-License-Identifier: MIT
// Core Audio stand-in: audio objects and their properties, process taps,
// aggregate devices and IO procs. One header, several backings; the build
// links exactly one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/foundation.h"

using AudioObjectID = uint32_t;
using OSStatus = int32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;

// A four-character code; the first character is the most significant byte.
constexpr uint32_t FourCC(const char (&code)[5]) {
  // The array parameter admits only literals of exactly four characters. Going through uint8_t
  // keeps a byte of 0x80 or more from being sign-extended over its neighbours where char is
  // signed. FourCC("glob") is 0x676C6F62.
  return (uint32_t(uint8_t(code[0])) << 24) | (uint32_t(uint8_t(code[1])) << 16) |
         (uint32_t(uint8_t(code[2])) << 8) | uint32_t(uint8_t(code[3]));
}

// Zero doubles as "no such object", so check an ID for it before use.
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = FourCC("glob");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

constexpr AudioObjectPropertySelector kAudioTapPropertyFormat = FourCC("tfmt");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultSystemOutputDevice = FourCC("sOut");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = FourCC("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = FourCC("livn");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyTranslatePIDToProcessObject = FourCC("id2p");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = FourCC("prs#");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = FourCC("piri");
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = FourCC("ppid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = FourCC("pbid");

// Statuses of failing calls.
constexpr OSStatus kAudioHardwareNoError = 0;
// These codes start with an ASCII character, so the top bit is clear and they stay positive as an
// int32_t. Failures can thus have either sign: compare with kAudioHardwareNoError, not with "less
// than zero".
constexpr OSStatus kAudioHardwareNotRunningError = FourCC("stop");
constexpr OSStatus kAudioHardwareBadObjectError = FourCC("!obj");
constexpr OSStatus kAudioHardwareUnknownPropertyError = FourCC("who?");
constexpr OSStatus kAudioHardwareBadPropertySizeError = FourCC("!siz");
constexpr OSStatus kAudioHardwareIllegalOperationError = FourCC("nope");
constexpr OSStatus kAudio_ParamError = -50;
// Out of resources: memory, or a thread the system refuses to start.
constexpr OSStatus kAudio_MemFullError = -108;

// Selector, scope and element together name one property of an object.
struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

// Stream format record.
struct AudioStreamBasicDescription {
  // For interleaved stereo 32-bit float at 48000 Hz, a frame is 2 * 4 = 8 bytes, and a packet of
  // linear PCM is one frame, so also 8. When the non-interleaved flag is set, the byte counts
  // cover a single channel: 4 here.
  double mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};
// Records cross the property calls as raw bytes through void*, so the size has to stay put: one
// double and eight 32-bit fields, 8 + 32 = 40.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

constexpr uint32_t kAudioFormatLinearPCM = FourCC("lpcm");
// Flags are combined with OR: packed float is 1 | 8 = 9.
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// Holds a plain pointer and frees nothing; whoever fills it in keeps the memory alive. The size is
// in bytes: 480 frames of interleaved stereo float are 480 * 2 * 4 = 3840.
struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
};

// mNumberBuffers records follow one another; lists of more than one buffer
// are allocated with room for them (AudioBufferListWith<N>).
struct AudioBufferList {
  uint32_t mNumberBuffers;
  // The declared length of 1 is only nominal; mNumberBuffers is the bound for loops.
  AudioBuffer mBuffers[1];
};

// The members must keep the order and types of AudioBufferList, because list() reinterprets this
// object as one. The result points into the object and is valid only as long as it lives. Buffers
// start with null data and zero size.
template <uint32_t N>
struct AudioBufferListWith {
  uint32_t mNumberBuffers = N;
  AudioBuffer mBuffers[N] = {};
  AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(this); }
  const AudioBufferList* list() const {
    return reinterpret_cast<const AudioBufferList*>(this);
  }
};

struct AudioTimeStamp {
  double mSampleTime;
  uint64_t mHostTime;
};

// Retained strings come back from AudioObjectGetPropertyData as CFStringRef
// (see foundation.h); the caller releases them.

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        uint32_t qualifierSize,
                                        const void* qualifier,
                                        uint32_t* outDataSize);

// ioDataSize carries the room in outData on the way in and the number of bytes written on the way
// out.
OSStatus AudioObjectGetPropertyData(AudioObjectID object,
                                    const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize,
                                    const void* qualifier,
                                    uint32_t* ioDataSize,
                                    void* outData);

// Calls block on queue with the addresses of properties of object that
// changed. Here only a capture device's kAudioDevicePropertyDeviceIsAlive
// (a uint32_t, 1 until the device has gone) can be listened to; it changes
// once, when the device ends without being destroyed by its owner.
using AudioObjectPropertyListenerBlock =
    std::function<void(uint32_t inNumberAddresses, const AudioObjectPropertyAddress* inAddresses)>;

OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress* address,
                                             DispatchQueue queue,
                                             AudioObjectPropertyListenerBlock listener);

// Process taps.
enum CATapMuteBehavior : int { CATapUnmuted = 0, CATapMuted = 1, CATapMutedWhenTapped = 2 };

// A plain value whose defaults describe a public, unmuted stereo tap with a random UUID. Copies
// carry the same UUID, so call setUUID if two taps must differ.
class CATapDescription {
 public:
  // A stereo mix of every process's output except those listed.
  static CATapDescription stereoGlobalTapButExcludeProcesses(
      std::vector<AudioObjectID> processes) {
    // Only the list needs setting, as exclusive_ is already true. An empty list leaves nobody out,
    // so the tap takes every process.
    CATapDescription description;
    description.processes_ = std::move(processes);
    return description;
  }

  void setUUID(const ::UUID& uuid) { uuid_ = uuid; }
  void setName(std::string name) { name_ = std::move(name); }
  void setPrivate(bool isPrivate) { private_ = isPrivate; }
  void setMuteBehavior(CATapMuteBehavior behavior) { muteBehavior_ = behavior; }

  // This accessor hides the type of the same name inside the class, hence the leading :: wherever
  // the type is meant.
  const ::UUID& UUID() const { return uuid_; }
  const std::string& name() const { return name_; }
  bool isPrivate() const { return private_; }
  CATapMuteBehavior muteBehavior() const { return muteBehavior_; }
  bool isStereo() const { return stereo_; }
  // True when processes() lists the processes left out (the tap takes
  // everything else); false when it lists the only ones taken.
  bool isExclusive() const { return exclusive_; }
  const std::vector<AudioObjectID>& processes() const { return processes_; }

 private:
  std::vector<AudioObjectID> processes_;
  bool stereo_ = true;
  bool exclusive_ = true;
  ::UUID uuid_ = ::UUID::random();
  std::string name_;
  bool private_ = false;
  CATapMuteBehavior muteBehavior_ = CATapUnmuted;
};

// On success the caller owns the tap and ends it with AudioHardwareDestroyProcessTap. Check the
// status before reading outTapID.
OSStatus AudioHardwareCreateProcessTap(const CATapDescription& description,
                                       AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tapID);

// Aggregate devices, described by a dictionary with these keys.
inline constexpr const char* kAudioAggregateDeviceNameKey = "name";
inline constexpr const char* kAudioAggregateDeviceUIDKey = "uid";
inline constexpr const char* kAudioAggregateDeviceIsPrivateKey = "private";
inline constexpr const char* kAudioAggregateDeviceIsStackedKey = "stacked";
inline constexpr const char* kAudioAggregateDeviceTapAutoStartKey = "tapautostart";
inline constexpr const char* kAudioAggregateDeviceTapListKey = "taps";
inline constexpr const char* kAudioAggregateDeviceMainSubDeviceKey = "master";
inline constexpr const char* kAudioAggregateDeviceSubDeviceListKey = "subdevices";
inline constexpr const char* kAudioSubTapDriftCompensationKey = "drift";
// The same text serves as the key for the aggregate device, a tap entry and a sub-device entry;
// the dictionary it sits in tells them apart.
inline constexpr const char* kAudioSubTapUIDKey = "uid";
inline constexpr const char* kAudioSubDeviceUIDKey = "uid";

OSStatus AudioHardwareCreateAggregateDevice(const Value& description,
                                            AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID deviceID);

// IO procs. The block runs on the given queue, once per IO cycle, in cycle
// order.
using AudioDeviceIOBlock = std::function<void(const AudioTimeStamp* inNow,
                                              const AudioBufferList* inInputData,
                                              const AudioTimeStamp* inInputTime,
                                              AudioBufferList* outOutputData,
                                              const AudioTimeStamp* inOutputTime)>;
// Declared but not defined here, so callers can only pass the pointer back and each backing is
// free to choose its contents.
struct AudioDeviceIOProc;
using AudioDeviceIOProcID = AudioDeviceIOProc*;

// Creating the proc does not start it: the order is create, start, stop, destroy, with the same
// device and proc ID throughout.
OSStatus AudioDeviceCreateIOProcIDWithBlock(AudioDeviceIOProcID* outIOProcID,
                                            AudioObjectID device,
                                            DispatchQueue queue,
                                            AudioDeviceIOBlock block);
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID procID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID procID);
