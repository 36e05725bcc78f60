#include "cli/capture_run.h"

#include <signal.h>

#include <memory>

#include "capture/tap.h"
#include "platform/dispatch.h"
#include "platform/foundation.h"

namespace vep {
namespace {

// Stops the capture when sig arrives, on the main queue. The disposition
// stays the default action until the source's resume puts its handler in
// place in one step: setting it to ignore first would drop a signal that
// arrives in between.
void stopOnSignal(int sig, const std::shared_ptr<Tap>& tap) {
  DispatchSourceSignal source = DispatchSourceSignal::makeSignalSource(sig, DispatchQueue::main());
  source.setEventHandler([tap] { stopAndExit(*tap); });
  source.resume();
}

}  // namespace

void captureRun(int32_t pid) {
  std::shared_ptr<Tap> tap = Tap::make();
  tap->start(pid);

  stopOnSignal(SIGTERM, tap);
  stopOnSignal(SIGINT, tap);

  // Standard input carries no commands: what arrives is dropped, and only
  // its end matters.
  DispatchQueue::global().async([tap] {
    FileHandle& input = FileHandle::fileHandleWithStandardInput();
    while (!input.availableData().empty()) {
    }
    stopAndExit(*tap);
  });

  dispatch_main();
}

}  // namespace vep
