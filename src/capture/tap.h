// SPDX-License-Identifier: MIT
// The capture object: a private process tap of everything the machine plays
// but one process, a private capture device that carries it, and the path of
// each IO cycle's samples to standard output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/av_audio.h"
#include "platform/core_audio.h"

namespace vep {

class Tap : public std::enable_shared_from_this<Tap> {
 public:
  static std::shared_ptr<Tap> make() { return std::shared_ptr<Tap>(new Tap()); }

  // Sets up the tap, the capture device, the converter and the IO block and
  // starts IO. Returns once capture runs; every failure ends the process
  // with status 2.
  void start(int32_t excluding);
  // Stops and destroys the IO proc, then the capture device, then the tap.
  void stop();
  // The UID of the default system output device, if it has one.
  static std::optional<std::string> defaultOutputUID();
  // One IO cycle: converts it, announces the capture once, and writes it to
  // standard output.
  void delivery(const AudioBufferList* input);
  // The conversion of one IO cycle: the bytes to write, valid until the next
  // call; empty when the cycle yields nothing or is dropped.
  std::span<const uint8_t> convert(const AudioBufferList* input);

  AudioObjectID tapID = kAudioObjectUnknown;
  AudioObjectID aggregateID = kAudioObjectUnknown;
  AudioDeviceIOProcID procID = nullptr;
  std::shared_ptr<AVAudioConverter> converter;
  std::shared_ptr<AVAudioFormat> inFormat;
  std::shared_ptr<AVAudioFormat> outFormat;
  bool announced = false;
  // The last cycle's output buffer, used again while cycles keep their size
  // (they do on a running capture), so that a cycle allocates nothing for
  // it. Capture queue only.
  std::shared_ptr<AVAudioPCMBuffer> output;

 private:
  Tap();
};

// The name of the tap and of the capture device.
inline constexpr const char* kTapName = "Vep system sound";

// The end of a capture: stop() and exit(0). The first caller does both; a
// caller that comes while that is under way returns at once, so that two
// triggers at the same moment neither tear down twice nor exit twice.
void stopAndExit(Tap& tap);
// The same end for a failure: stop(), then the failure line of message and
// exit with status, unless another end is under way.
void stopAndFail(Tap& tap, const std::string& message, int status);

// The status of a capture whose stream could not be written (a full disk,
// an I/O error): the host's copy of the stream is incomplete.
inline constexpr int kWriteFailedStatus = 3;
// What a write to standard output that failed with error means: true for a
// reader that is gone (the end of a pipe or socket closed), which is a
// request to stop, false for a failure to report.
bool readerGone(int error);
// "couldn't write the stream (" + the error's text + ")".
std::string writeFailure(int error);

}  // namespace vep
