// SPDX-License-Identifier: MIT
#include "cli/capture_run.h"

#include <signal.h>

#include <memory>
#include <string>

#include "base/fail.h"
#include "capture/tap.h"
#include "platform/core_audio.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"

namespace vep {
namespace {

// Stops the capture when sig arrives, on the main queue. The disposition
// stays the default action until the source's resume puts its handler in
// place in one step: setting it to ignore first would drop a signal that
// arrives in between.
bool stopOnSignal(int sig, const std::shared_ptr<Tap>& tap) {
  DispatchSourceSignal source = DispatchSourceSignal::makeSignalSource(sig, DispatchQueue::main());
  source.setEventHandler([tap] { stopAndExit(*tap); });
  return source.resume();
}

// A stop trigger that cannot be armed (the system starts no thread for it)
// leaves a capture that would not end as promised: the capture counts as not
// started, and the tool fails as its last set-up step does.
[[noreturn]] void failToArm() {
  fail("couldn't start capturing (" + std::to_string(kAudio_MemFullError) + ")", 2);
}

}  // namespace

void captureRun(int32_t pid) {
  std::shared_ptr<Tap> tap = Tap::make();
  tap->start(pid);

  if (!stopOnSignal(SIGTERM, tap) || !stopOnSignal(SIGINT, tap)) failToArm();

  // Standard input carries no commands: what arrives is dropped, and only
  // its end matters.
  bool watching = DispatchQueue::global().async([tap] {
    FileHandle& input = FileHandle::fileHandleWithStandardInput();
    while (!input.availableData().empty()) {
    }
    stopAndExit(*tap);
  });
  if (!watching) failToArm();

  dispatch_main();
}

}  // namespace vep
