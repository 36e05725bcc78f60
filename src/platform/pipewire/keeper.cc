// SPDX-License-Identifier: MIT
// The keeper of a capture: one thread per started IO proc, and one notion of
// a healthy capture. While the capture runs it sleeps until the capture
// would have gone too long without a cycle, or until the capture rings it
// (its node in error, its connection lost, its recording removed), and
// then checks all of these. A capture that fails any of them is taken out
// of service (what it pushed is still delivered), and a fresh capture with
// the same plan is tried at once and then every half second, on the
// connection that still works or a new one. A node of the capture (ours,
// the players' node, the recording) that someone else removed from a sound
// connection is a request to stop, whatever else goes with it: the keeper
// stops that capture, delivers nothing more, and tells the IO proc's owner.
//
// The keeper's thread waits on the server (round trips, a new capture's
// set-up), so the stream's silence meanwhile is none of its work: a second
// thread of the keeper's, the clock (silence_clock.h), which waits on
// nothing but time, wakes the capture queue whenever the stream has gone
// kSilenceLagNs without frames, and the capture queue gives it silence up
// to now (keepTime).
//
// Cost while the server runs: no wake of either thread while cycles come.
// The capture queue moves the clock's deadline on (a system call a
// delivery), and the keeper, once its capture has cycled, sleeps until the
// clock finds the stream owed silence, which is how a stall starts; only
// then does it sleep until the stall's limit. The data thread is not
// touched.
#include "platform/pipewire/keeper.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/pipewire/capture_internal.h"
#include "platform/pipewire/silence_clock.h"

namespace pwb {
namespace {

constexpr int64_t kRetryNs = 500'000'000;
// No cycle for this long past where the last one ended: the graph holds our
// node still. The longest cycle PipeWire gives lasts 186 ms (8192 frames at
// 44100 Hz).
constexpr int64_t kStallNs = 500'000'000;
// The first cycle of a capture waits for its links and formats, which a
// busy machine can take a while to make.
constexpr int64_t kFirstCycleNs = 2'000'000'000;
// How long a stop waits for what was captured before it to be written.
constexpr int64_t kFinalWriteNs = 500'000'000;
// The largest silent cycle, as PipeWire's largest.
constexpr uint32_t kSilentCycle = kLargestQuantum;

}  // namespace

class Keeper : public std::enable_shared_from_this<Keeper> {
 public:
  Keeper(CapturePlan p, std::shared_ptr<uint64_t> t, DispatchQueue q,
         std::shared_ptr<const AudioDeviceIOBlock> b, std::function<void()> r,
         std::shared_ptr<Alarm> a, std::shared_ptr<StreamClock> k)
      : plan(std::move(p)),
        sampleTime(std::move(t)),
        queue(std::move(q)),
        block(std::move(b)),
        removed(std::move(r)),
        zeros(size_t(kSilentCycle) * CycleHandoff::kChannels, 0.0f),
        clock(std::move(k)),
        alarm(std::move(a)) {}

  void run();
  void stop();
  // The clock's thread: the stream is owed silence. Rings the keeper once
  // for each time the cycles of its capture stop.
  void lapsed();

  const CapturePlan plan;
  // Frames handed to the IO block so far, across every capture and outage.
  // Capture queue only.
  const std::shared_ptr<uint64_t> sampleTime;
  DispatchQueue queue;  // async() is not const, the handle never changes
  const std::shared_ptr<const AudioDeviceIOBlock> block;
  const std::function<void()> removed;
  std::vector<float> zeros;  // capture queue: silent cycles, never written
  std::atomic<bool> delivering{true};
  const std::shared_ptr<StreamClock> clock;
  // Runs keepTime on the capture queue, woken by its own thread and by
  // retire. Set before the keeper's threads are handed it.
  std::unique_ptr<SilenceClock> silence;

  // Rung by the captures; its lock guards what follows.
  const std::shared_ptr<Alarm> alarm;
  std::mutex& lock = alarm->lock;
  std::condition_variable& wake = alarm->bell;
  std::shared_ptr<Capture> current;  // lock held; null between captures
  bool stopped = false;              // lock held
  // Lock held: where the cycles of the capture ended when the clock last
  // found the stream owed silence. While the current capture's cycles end
  // elsewhere, they come, and the clock rings when they stop.
  int64_t lapsedAt = 0;

 private:
  // Either thread, lock held: its cycles come, and the clock rings if they
  // stop.
  bool flowing(const Capture& capture) const;
  // The keeper's thread only.
  bool healthy(const Capture& capture, int64_t now) const;
  int64_t untilStalled(const Capture& capture, int64_t now) const;
  void retire(const std::shared_ptr<Capture>& capture, int64_t now);
  bool startFresh();

  int64_t lastAttempt = 0;
};

void Keeper::run() {
  pthread_setname_np(pthread_self(), "vep-keeper");
  std::unique_lock<std::mutex> hold(lock);
  while (!stopped) {
    const int64_t before = monotonicNanoseconds();
    auto rung = [&] { return alarm->rung || stopped; };
    if (current && flowing(*current)) {
      wake.wait(hold, rung);
    } else {
      const int64_t wait = current ? untilStalled(*current, before)
                                   : std::max<int64_t>(lastAttempt + kRetryNs - before, 0);
      wake.wait_for(hold, std::chrono::nanoseconds(wait), rung);
    }
    alarm->rung = false;
    if (stopped) break;
    std::shared_ptr<Capture> capture = current;
    hold.unlock();
    int64_t now = monotonicNanoseconds();
    // An unhealthy capture on a connection that still works stays until a
    // fresh one has made its links: links from a player's port dropped and
    // made again at once can leave the new ones without data (seen on
    // 0.3.65; on 1.4 the wait costs a moment's overlap and nothing else).
    std::shared_ptr<Capture> outgoing;
    if (capture != nullptr && !healthy(*capture, now)) {
      if (!capture->conn->lost.load() && removedBySomeoneElse(capture)) {
        // Removed by someone else, as a user stops a recorder: never
        // brought back. The owner is told once the capture has stopped.
        delivering.store(false);
        hold.lock();
        if (current == capture) current = nullptr;
        hold.unlock();
        stopCapture(capture);
        removed();
        return;
      }
      retire(capture, now);
      if (capture->conn->lost.load())
        stopCapture(capture);
      else
        outgoing = capture;
      capture = nullptr;
    }
    bool goOn = true;
    if (capture == nullptr && now - lastAttempt >= kRetryNs) {
      lastAttempt = now;
      goOn = startFresh();
    }
    stopCapture(outgoing);
    if (!goOn) return;
    hold.lock();
  }
}

bool Keeper::healthy(const Capture& capture, int64_t now) const {
  if (capture.conn->lost.load() || capture.failed.load() || capture.recordingRemoved.load())
    return false;
  return untilStalled(capture, now) > 0;
}

bool Keeper::flowing(const Capture& capture) const {
  return capture.path.cycled.load(std::memory_order_relaxed) &&
         capture.path.endsAt.load(std::memory_order_relaxed) != lapsedAt;
}

void Keeper::lapsed() {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (current == nullptr || !flowing(*current)) return;
    lapsedAt = current->path.endsAt.load(std::memory_order_relaxed);
    alarm->rung = true;
  }
  wake.notify_all();
}

// How long the capture may still go without a cycle. A reader that holds
// the capture queue up holds up the cycles that the queue takes itself
// (PipeWire 1.x): the limit counts from when it let go.
int64_t Keeper::untilStalled(const Capture& capture, int64_t now) const {
  if (clock->handingSince.load(std::memory_order_relaxed) != 0) return kStallNs;
  int64_t limit = capture.path.cycled.load(std::memory_order_relaxed) ? kStallNs : kFirstCycleNs;
  const int64_t from = std::max(capture.path.endsAt.load(std::memory_order_relaxed),
                                clock->heldUpUntil.load(std::memory_order_relaxed));
  return std::max<int64_t>(from + limit - now, 0);
}

// Takes an unhealthy capture out of service: it pushes and delivers nothing
// more, what it pushed is still delivered (drainCaptures, before any
// silence and any fresh capture's cycles), and the clock gives the stream
// silence from where its audio ended. The caller stops it.
void Keeper::retire(const std::shared_ptr<Capture>& capture, int64_t now) {
  {
    std::lock_guard<std::mutex> hold(lock);
    if (current == capture) current = nullptr;
  }
  quiesceCapture(capture);
  silence->wakeNow();
  lastAttempt = now - kRetryNs;
}

// A fresh capture with the same plan, once a server answers; it continues
// the stream from where the clock has it. False when the keeper was stopped
// meanwhile.
bool Keeper::startFresh() {
  // A failure here is the outage going on; the next attempt comes.
  std::shared_ptr<Capture> fresh;
  if (startCapture(plan, sampleTime, queue, block, &fresh, alarm, clock) != kAudioHardwareNoError)
    return true;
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
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard<std::mutex> hold(lock);
    stopped = true;
    capture = std::move(current);
  }
  wake.notify_all();
  // What was captured before the stop goes out first: the cycles the ring
  // holds, a reader that fell behind included. Not when the stop comes from
  // the capture queue itself (the reader is gone), and not for longer than
  // a reader that takes nothing would hold the end up.
  if (capture != nullptr && !queue.isCurrent()) {
    quiesceCapture(capture);
    auto written = std::make_shared<Alarm>();
    const bool posted = queue.async([keeper = shared_from_this(), written] {
      if (keeper->delivering.load()) drainCaptures(*keeper->clock);
      written->ring();
    });
    if (posted) {
      std::unique_lock<std::mutex> hold(written->lock);
      written->bell.wait_for(hold, std::chrono::nanoseconds(kFinalWriteNs),
                             [&] { return written->rung; });
    }
  }
  delivering.store(false);
  silence->stop();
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

// The keeper once it is decided; null when the capture did not start.
std::shared_ptr<Keeper> awaitKeeper(void* argument) {
  auto* launch = static_cast<std::shared_ptr<Launch>*>(argument);
  std::shared_ptr<Keeper> keeper;
  {
    std::unique_lock<std::mutex> hold((*launch)->lock);
    (*launch)->given.wait(hold, [&] { return (*launch)->decided; });
    keeper = (*launch)->keeper;
  }
  delete launch;
  return keeper;
}

void* runKeeper(void* argument) {
  if (std::shared_ptr<Keeper> keeper = awaitKeeper(argument)) keeper->run();
  return nullptr;
}

void* runClock(void* argument) {
  if (std::shared_ptr<Keeper> keeper = awaitKeeper(argument)) keeper->silence->run();
  return nullptr;
}

// pthread_create rather than std::thread: a refusal to start a thread is a
// failure to report, not an abort.
std::shared_ptr<Launch> startKeeperThread(void* (*entry)(void*)) {
  auto launch = std::make_shared<Launch>();
  auto* argument = new std::shared_ptr<Launch>(launch);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool started = pthread_create(&thread, &attributes, entry, argument) == 0;
  pthread_attr_destroy(&attributes);
  if (started) return launch;
  delete argument;
  return nullptr;
}

}  // namespace

OSStatus startKept(CapturePlan plan, DispatchQueue queue,
                   std::shared_ptr<const AudioDeviceIOBlock> block, std::function<void()> removed,
                   std::shared_ptr<Keeper>* out) {
  std::shared_ptr<Launch> launch = startKeeperThread(runKeeper);
  if (launch == nullptr) return kAudio_MemFullError;
  std::shared_ptr<Launch> clockLaunch = startKeeperThread(runClock);
  if (clockLaunch == nullptr) {
    launch->hand(nullptr);
    return kAudio_MemFullError;
  }
  auto sampleTime = std::make_shared<uint64_t>(0);
  auto alarm = std::make_shared<Alarm>();
  auto clock = std::make_shared<StreamClock>();
  std::shared_ptr<Capture> first;
  OSStatus status = startCapture(plan, sampleTime, queue, block, &first, alarm, clock);
  if (status != kAudioHardwareNoError) {
    launch->hand(nullptr);
    clockLaunch->hand(nullptr);
    return status;
  }
  // Every later capture runs at the first one's rate, which the IO block's
  // format was made for; PipeWire converts if a later server runs at another.
  plan.rate = first->path.rate;
  auto keeper = std::make_shared<Keeper>(std::move(plan), std::move(sampleTime), std::move(queue),
                                         std::move(block), std::move(removed), std::move(alarm),
                                         std::move(clock));
  keeper->silence = std::make_unique<SilenceClock>(
      keeper->clock, keeper->queue,
      [weak = std::weak_ptr<Keeper>(keeper)](uint64_t) {
        if (std::shared_ptr<Keeper> k = weak.lock())
          keepTime(*k->clock, k->delivering, *k->block, k->sampleTime.get(), k->zeros,
                   k->plan.rate);
      },
      [weak = std::weak_ptr<Keeper>(keeper)] {
        if (std::shared_ptr<Keeper> k = weak.lock()) k->lapsed();
      });
  // The capture queue's thread runs already: the first capture started it.
  keeper->silence->resume();
  keeper->current = std::move(first);
  launch->hand(keeper);
  clockLaunch->hand(keeper);
  *out = std::move(keeper);
  return kAudioHardwareNoError;
}

void stopKept(const std::shared_ptr<Keeper>& keeper) {
  if (keeper != nullptr) keeper->stop();
}

}  // namespace pwb
