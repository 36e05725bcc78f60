// The keeper of a capture: one thread per started IO proc. While the
// capture's connection is sound it wakes every 100 ms and only watches that
// cycles come; once the connection breaks it stops that capture, fills the
// outage with silence by the wall clock every 10 ms and tries a fresh capture
// every half second.
//
// Cost while the server runs: ten wakes of a sleeping thread a second and two
// atomic loads each; the data thread is not touched.
#include "platform/pipewire/keeper.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/pipewire/capture_internal.h"

namespace pwb {
namespace {

constexpr int64_t kWatchTickNs = 100'000'000;
constexpr int64_t kOutageTickNs = 10'000'000;
constexpr int64_t kRetryNs = 500'000'000;
// No cycle for this long on a sound connection: the server holds our node
// still (see relinkCapture), and links made afresh set it going again.
constexpr int64_t kStallNs = 200'000'000;
constexpr int64_t kRelinkEveryNs = 1'000'000'000;
// The largest silent cycle, as PipeWire's largest.
constexpr uint32_t kSilentCycle = kLargestQuantum;

}  // namespace

class Keeper : public std::enable_shared_from_this<Keeper> {
 public:
  Keeper(CapturePlan p, std::shared_ptr<uint64_t> t, DispatchQueue q,
         std::shared_ptr<const AudioDeviceIOBlock> b)
      : plan(std::move(p)),
        sampleTime(std::move(t)),
        queue(std::move(q)),
        block(std::move(b)),
        zeros(size_t(kSilentCycle) * CycleHandoff::kChannels, 0.0f) {}

  void run();
  void stop();

  const CapturePlan plan;
  // Frames handed to the IO block so far, across every capture and outage.
  // Capture queue only.
  const std::shared_ptr<uint64_t> sampleTime;
  DispatchQueue queue;  // async() is not const, the handle never changes
  const std::shared_ptr<const AudioDeviceIOBlock> block;
  std::vector<float> zeros;  // capture queue: silent cycles, never written
  std::atomic<bool> delivering{true};

  std::mutex lock;
  std::condition_variable wake;
  std::shared_ptr<Capture> current;  // lock held; null during an outage
  bool stopped = false;              // lock held

 private:
  // The keeper's thread only.
  void watch(const std::shared_ptr<Capture>& capture, int64_t now);
  void fillSilence(int64_t until);
  bool reconnect();

  int64_t outageSince = 0;
  uint64_t silentFrames = 0;  // posted since outageSince
  int64_t lastAttempt = 0;
  const Capture* watched = nullptr;
  uint64_t lastPushed = 0;
  int64_t lastWakeAt = 0;
  int64_t lastRelink = 0;
};

void Keeper::run() {
  pthread_setname_np(pthread_self(), "vep-keeper");
  std::unique_lock<std::mutex> hold(lock);
  while (!stopped) {
    wake.wait_for(hold, std::chrono::nanoseconds(current ? kWatchTickNs : kOutageTickNs));
    if (stopped) break;
    std::shared_ptr<Capture> capture = current;
    hold.unlock();
    int64_t now = monotonicNanoseconds();
    if (capture != nullptr && capture->conn->lost.load()) {
      // The server went away. The capture is stopped before any call of
      // connection() may free its connection.
      hold.lock();
      if (current == capture) current = nullptr;
      hold.unlock();
      stopCapture(capture);
      capture = nullptr;
      outageSince = now;
      silentFrames = 0;
      lastAttempt = now - kRetryNs;
    }
    if (capture != nullptr) {
      watch(capture, now);
    } else {
      fillSilence(now);
      if (now - lastAttempt >= kRetryNs) {
        lastAttempt = now;
        if (!reconnect()) return;
      }
    }
    hold.lock();
  }
}

void Keeper::watch(const std::shared_ptr<Capture>& capture, int64_t now) {
  uint64_t pushed = capture->pushed.load(std::memory_order_relaxed);
  if (capture.get() != watched || pushed != lastPushed) {
    watched = capture.get();
    lastPushed = pushed;
    lastWakeAt = now;
  } else if (now - lastWakeAt >= kStallNs && now - lastRelink >= kRelinkEveryNs) {
    lastRelink = now;
    relinkCapture(capture);
  }
}

void Keeper::fillSilence(int64_t until) {
  uint64_t due = uint64_t(double(until - outageSince) * plan.rate / 1e9);
  while (silentFrames < due) {
    uint32_t frames = uint32_t(std::min<uint64_t>(due - silentFrames, kSilentCycle));
    silentFrames += frames;
    queue.async([keeper = shared_from_this(), frames] {
      if (!keeper->delivering.load()) return;
      deliverCycle(*keeper->block, keeper->sampleTime.get(), keeper->zeros.data(), frames);
    });
  }
}

// A fresh capture with the same plan, once a server answers. False when the
// keeper was stopped meanwhile.
bool Keeper::reconnect() {
  // A failure here is the outage going on; the next attempt comes.
  std::shared_ptr<Capture> fresh;
  if (startCapture(plan, sampleTime, queue, block, &fresh) != kAudioHardwareNoError) return true;
  // Silence up to the moment the fresh stream takes over, and no further.
  fillSilence(monotonicNanoseconds());
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!stopped) {
      current = std::move(fresh);
      return true;
    }
  }
  stopCapture(fresh);
  return false;
}

void Keeper::stop() {
  delivering.store(false);
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard<std::mutex> hold(lock);
    stopped = true;
    capture = std::move(current);
  }
  wake.notify_all();
  stopCapture(capture);
}

namespace {

// The keeper's thread is started before the first capture, so that a thread
// the system refuses fails the start before any cycle is delivered; it waits
// here for its keeper, or for none when the capture did not start.
struct Launch {
  std::mutex lock;
  std::condition_variable given;
  bool decided = false;
  std::shared_ptr<Keeper> keeper;

  void hand(std::shared_ptr<Keeper> k) {
    {
      std::lock_guard<std::mutex> hold(lock);
      keeper = std::move(k);
      decided = true;
    }
    given.notify_one();
  }
};

void* runKeeper(void* argument) {
  auto* launch = static_cast<std::shared_ptr<Launch>*>(argument);
  std::shared_ptr<Keeper> keeper;
  {
    std::unique_lock<std::mutex> hold((*launch)->lock);
    (*launch)->given.wait(hold, [&] { return (*launch)->decided; });
    keeper = std::move((*launch)->keeper);
  }
  delete launch;
  if (keeper != nullptr) keeper->run();
  return nullptr;
}

// pthread_create rather than std::thread: a refusal to start a thread is a
// failure to report, not an abort.
std::shared_ptr<Launch> startKeeperThread() {
  auto launch = std::make_shared<Launch>();
  auto* argument = new std::shared_ptr<Launch>(launch);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, runKeeper, argument) == 0;
  pthread_attr_destroy(&attributes);
  if (started) return launch;
  delete argument;
  return nullptr;
}

}  // namespace

OSStatus startKept(CapturePlan plan, DispatchQueue queue,
                   std::shared_ptr<const AudioDeviceIOBlock> block,
                   std::shared_ptr<Keeper>* out) {
  std::shared_ptr<Launch> launch = startKeeperThread();
  if (launch == nullptr) return kAudio_MemFullError;
  auto sampleTime = std::make_shared<uint64_t>(0);
  std::shared_ptr<Capture> first;
  OSStatus status = startCapture(plan, sampleTime, queue, block, &first);
  if (status != kAudioHardwareNoError) {
    launch->hand(nullptr);
    return status;
  }
  // Every later capture runs at the first one's rate, which the IO block's
  // format was made for; PipeWire converts if a later server runs at another.
  plan.rate = first->rate;
  auto keeper = std::make_shared<Keeper>(std::move(plan), std::move(sampleTime), std::move(queue),
                                         std::move(block));
  keeper->current = std::move(first);
  launch->hand(keeper);
  *out = std::move(keeper);
  return kAudioHardwareNoError;
}

void stopKept(const std::shared_ptr<Keeper>& keeper) {
  if (keeper != nullptr) keeper->stop();
}

}  // namespace pwb
