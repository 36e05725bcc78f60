// SPDX-License-Identifier: MIT
#include "capture/sample_path.h"
#include "capture/tap.h"
#include "platform/foundation.h"

namespace vep {

std::span<const uint8_t> Tap::convert(const AudioBufferList* input) {
  const std::shared_ptr<AVAudioConverter>& conv = converter;
  if (!conv) return {};
  // inFormat is always set before the converter; a missing one drops the
  // cycle like any other fault on this path.
  const std::shared_ptr<AVAudioFormat>& format = inFormat;
  if (!format) return {};

  std::shared_ptr<AVAudioPCMBuffer> view = AVAudioPCMBuffer::initWithPCMFormat(format, input);
  if (!view) return {};
  uint32_t frames = view->frameLength();
  if (frames == 0) return {};

  // A capacity that is no 32-bit frame count drops the cycle.
  std::optional<uint32_t> capacity = outputCapacity(frames, format->sampleRate());
  if (!capacity) return {};
  // The capacity bounds what the converter hands out this cycle, so the
  // buffer is reused only at exactly the capacity this cycle asks for.
  if (!output || output->frameCapacity() != *capacity) {
    output = AVAudioPCMBuffer::initWithPCMFormat(outFormat, *capacity);
    if (!output) return {};
  }

  bool supplied = false;
  AVAudioConverterInputBlock once = [&supplied, &view](uint32_t, AVAudioConverterInputStatus* status)
      -> std::shared_ptr<AVAudioPCMBuffer> {
    if (supplied) {
      *status = AVAudioConverterInputStatus_NoDataNow;
      return nullptr;
    }
    supplied = true;
    *status = AVAudioConverterInputStatus_HaveData;
    return view;
  };
  std::optional<NSError> error;
  conv->convertToBuffer(*output, &error, once);
  if (error) return {};

  uint32_t produced = output->frameLength();
  if (produced == 0) return {};
  int16_t* const* samples = output->int16ChannelData();
  if (!samples) return {};
  return {reinterpret_cast<const uint8_t*>(samples[0]), size_t(produced) * 4};
}

void Tap::delivery(const AudioBufferList* input) {
  // Written straight from the output buffer: no copy of the chunk.
  const std::span<const uint8_t> chunk = convert(input);
  if (chunk.empty()) return;
  if (!announced) {
    announced = true;
    // A ready line that cannot be written changes nothing: the samples are
    // what the host reads, and their write reports a gone reader.
    FileHandle::fileHandleWithStandardError().writeData(readyLine(inFormat->sampleRate()));
  }
  // A reader that went away asked for the end; any other error (a full
  // disk, an I/O error) leaves the host a stream with a hole, a failure.
  const int error = FileHandle::fileHandleWithStandardOutput().write(chunk);
  if (error == 0) return;
  if (readerGone(error))
    stopAndExit(*this);
  else
    stopAndFail(*this, writeFailure(error), kWriteFailedStatus);
}

}  // namespace vep
