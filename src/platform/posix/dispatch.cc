// SPDX-License-Identifier: MIT
// Dispatch queues and signal sources on POSIX threads.
//
// Hand-written: Debian 12 packages no libdispatch for C++, and the tool needs
// only plain queues, signal sources, data sources and read sources.
//
// Queues and signal sources are allocated with new and never freed, and
// nothing is registered with atexit: exit() may come from any thread while
// workers run. A data source alone is freed, once cancelled and unreferenced:
// a process makes one for each capture, and replaces captures for as long as
// it runs.
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"

struct DispatchSourceReadImpl;

struct DispatchQueueImpl {
  enum class Type { Main, Global, Serial };

  Type type;
  std::string label;

  std::mutex mutex;
  std::deque<std::function<void()>> items;
  // Threads serving the queue that found nothing to do and wait for more.
  // Global only: an item queued while fewer wait than items are queued gets
  // a thread of its own, so that no item waits behind one that blocks.
  size_t idle = 0;
  bool workerStarted = false;                    // Serial only
  std::vector<DispatchSourceDataImpl*> sources;  // resumed data sources, a reference each
  // Resumed read sources, a reference each. While there are any, the worker
  // waits in epoll_wait() on their descriptors and on wakeFd (an eventfd),
  // not on the futex: epollFd holds them, made with the first and kept (an
  // epoll set rather than poll(), which looks each descriptor up and waits
  // on it afresh on every call). One source a descriptor.
  std::vector<DispatchSourceReadImpl*> readers;
  int wakeFd = -1;
  int epollFd = -1;
  // Bumped after every new item or pending source; the workers sleep on it
  // as a futex, so that a data source can wake one without the mutex.
  std::atomic<uint32_t> wakeups{0};
  std::atomic<bool> sourcesPending{false};
  // Workers asleep on the futex, and whether the worker is in epoll_wait(): a
  // wake-up makes a system call only for a queue that sleeps, so that a
  // read source's handler that merges into a data source of its own queue
  // costs none.
  std::atomic<uint32_t> futexSleepers{0};
  std::atomic<bool> polling{false};

  DispatchQueueImpl(Type t, std::string l) : type(t), label(std::move(l)) {}

  static DispatchQueue handle(DispatchQueueImpl* impl) { return DispatchQueue(impl); }
  static DispatchQueueImpl* of(const DispatchQueue& queue) { return queue.impl_; }

  // Runs queued items and pending sources one at a time, for ever, on the
  // calling thread.
  [[noreturn]] void serve();
  // Any thread, real-time ones included.
  void wake();
};

struct DispatchSourceDataImpl {
  DispatchQueueImpl* queue;
  std::function<void(uint64_t)> handler;  // set before resume
  std::atomic<uint64_t> pending{0};
  std::atomic<bool> resumed{false};
  std::atomic<bool> cancelled{false};
  // Held by every handle, by the queue's list while resumed and not
  // cancelled, and by a worker's run. Never touched on a real-time thread:
  // a merge needs a handle, which already holds one.
  std::atomic<uint32_t> references{1};

  void retain() { references.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Queue's worker.
  void fire() {
    uint64_t data = pending.exchange(0, std::memory_order_acquire);
    if (data != 0 && !cancelled.load(std::memory_order_acquire) && handler) handler(data);
  }
};

struct DispatchSourceReadImpl {
  int fd;
  DispatchQueueImpl* queue;
  std::function<void()> handler;  // set before resume
  std::atomic<bool> resumed{false};
  std::atomic<bool> cancelled{false};
  // Held while the handler runs, so that cancel() can wait for a run.
  std::mutex running;
  // Held by every handle, by the queue's list while resumed and not
  // cancelled, and by a worker that waits on the descriptor.
  std::atomic<uint32_t> references{1};

  void retain() { references.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Queue's worker.
  void fire() {
    std::lock_guard<std::mutex> hold(running);
    if (!cancelled.load(std::memory_order_acquire) && handler) handler();
  }
};

namespace {

// The queue whose item the current thread is running.
thread_local DispatchQueueImpl* currentQueue = nullptr;

// Starts a detached thread running entry(argument). A refusal is often a
// passing shortage of threads, so it is retried for a moment; after that the
// caller hears of it and decides (no thread of ours ever ends the process).
bool startThread(void* (*entry)(void*), void* argument) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  bool started = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, entry, argument);
    if (error == 0) {
      started = true;
      break;
    }
    if (error != EAGAIN) break;
    timespec pause{0, 1000000};  // 1 ms
    nanosleep(&pause, nullptr);
  }
  pthread_attr_destroy(&attributes);
  return started;
}

void* runWorker(void* argument) {
  auto* queue = static_cast<DispatchQueueImpl*>(argument);
  // Linux limits thread names to 15 characters.
  pthread_setname_np(pthread_self(), queue->label.substr(0, 15).c_str());
  queue->serve();
}

}  // namespace

// A raw futex rather than a condition variable or std::atomic::notify_one:
// the waker may be a real-time thread, which must take no lock, and neither
// of those promises that.
// The counts of sleepers are read after the bump and set before the sleep,
// sequentially consistent on both sides: either the waker sees the sleeper,
// or the sleeper sees the bump and does not sleep.
void DispatchQueueImpl::wake() {
  wakeups.fetch_add(1, std::memory_order_seq_cst);
  if (polling.load(std::memory_order_seq_cst)) {
    const uint64_t one = 1;
    ssize_t ignored = ::write(wakeFd, &one, sizeof one);
    (void)ignored;  // a full count wakes the worker all the same
  }
  if (futexSleepers.load(std::memory_order_seq_cst) != 0)
    syscall(SYS_futex, &wakeups, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void DispatchQueueImpl::serve() {
  currentQueue = this;
  std::vector<DispatchSourceDataImpl*> ready;
  std::vector<DispatchSourceReadImpl*> watched;
  epoll_event events[8];
  bool waited = false;
  for (;;) {
    const uint32_t seen = wakeups.load(std::memory_order_acquire);
    if (sourcesPending.exchange(false, std::memory_order_acquire)) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ready.assign(sources.begin(), sources.end());
        for (DispatchSourceDataImpl* source : ready) source->retain();
      }
      for (DispatchSourceDataImpl* source : ready) {
        source->fire();
        source->release();
      }
      ready.clear();
      continue;
    }
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (waited) --idle;
      waited = items.empty();
      if (waited) {
        ++idle;
        watched.assign(readers.begin(), readers.end());
        for (DispatchSourceReadImpl* reader : watched) reader->retain();
      } else {
        work = std::move(items.front());
        items.pop_front();
      }
    }
    if (work) {
      work();
      continue;
    }
    if (watched.empty()) {
      futexSleepers.fetch_add(1, std::memory_order_seq_cst);
      // Returns at once if anything came since `seen` was read.
      syscall(SYS_futex, &wakeups, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
      futexSleepers.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    // Read sources are looked at only while nothing else waits to run. A
    // descriptor reported for a source cancelled meanwhile, or for one
    // resumed since the list was taken, is left for the next wait.
    polling.store(true, std::memory_order_seq_cst);
    int woken = 0;
    if (wakeups.load(std::memory_order_seq_cst) == seen)
      woken = epoll_wait(epollFd, events, int(std::size(events)), -1);
    polling.store(false, std::memory_order_relaxed);
    for (int e = 0; e < woken; ++e) {
      const int fd = events[e].data.fd;
      if (fd == wakeFd) {
        uint64_t count = 0;
        ssize_t ignored = ::read(wakeFd, &count, sizeof count);
        (void)ignored;  // non-blocking: nothing to read is as good
        continue;
      }
      for (DispatchSourceReadImpl* reader : watched)
        if (reader->fd == fd) reader->fire();
    }
    for (DispatchSourceReadImpl* reader : watched) reader->release();
    watched.clear();
  }
}

DispatchQueue DispatchQueue::main() {
  static DispatchQueueImpl* queue = new DispatchQueueImpl(DispatchQueueImpl::Type::Main, "main");
  return DispatchQueue(queue);
}

DispatchQueue DispatchQueue::global() {
  static DispatchQueueImpl* queue =
      new DispatchQueueImpl(DispatchQueueImpl::Type::Global, "vepaudio.global");
  return DispatchQueue(queue);
}

DispatchQueue DispatchQueue::serial(std::string label) {
  return DispatchQueue(new DispatchQueueImpl(DispatchQueueImpl::Type::Serial, std::move(label)));
}

namespace {

// Called with the queue's mutex held: true when the caller is to start the
// worker, which nobody has started yet.
bool claimWorker(DispatchQueueImpl* queue) {
  if (queue->type != DispatchQueueImpl::Type::Serial || queue->workerStarted) return false;
  queue->workerStarted = true;
  return true;
}

// Starts the worker the caller claimed. False when it cannot start: the next
// async or resume tries again.
bool startClaimedWorker(DispatchQueueImpl* queue) {
  if (startThread(runWorker, queue)) return true;
  std::lock_guard<std::mutex> lock(queue->mutex);
  queue->workerStarted = false;
  return false;
}

}  // namespace

bool DispatchQueue::async(std::function<void()> work) {
  if (!impl_ || !work) return false;
  bool startWorker;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->items.push_back(std::move(work));
    if (impl_->type == DispatchQueueImpl::Type::Global) {
      // The new thread counts as waiting once it finds nothing to do, like
      // any other. Started under the lock, so that a refused item can be
      // taken back before another thread takes it.
      if (impl_->items.size() > impl_->idle && !startThread(runWorker, impl_)) {
        impl_->items.pop_back();
        return false;
      }
      startWorker = false;
    } else {
      startWorker = claimWorker(impl_);
    }
  }
  impl_->wake();
  return !startWorker || startClaimedWorker(impl_);
}

bool DispatchQueue::isCurrent() const {
  return impl_ != nullptr && currentQueue == impl_;
}

void dispatch_main() { DispatchQueueImpl::of(DispatchQueue::main())->serve(); }

// Data sources.

DispatchSourceData DispatchSourceData::makeDataAddSource(DispatchQueue queue) {
  auto* impl = new DispatchSourceDataImpl{};
  impl->queue = queue.impl_;
  return DispatchSourceData(impl);
}

void DispatchSourceData::setEventHandler(std::function<void(uint64_t)> handler) {
  if (!impl_ || impl_->resumed.load()) return;
  impl_->handler = std::move(handler);
}

bool DispatchSourceData::resume() {
  if (!impl_ || !impl_->queue || impl_->queue->type == DispatchQueueImpl::Type::Global)
    return false;
  DispatchQueueImpl* queue = impl_->queue;
  bool startWorker;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (impl_->cancelled.load()) return false;
    if (!impl_->resumed.exchange(true)) {
      impl_->retain();
      queue->sources.push_back(impl_);
    }
    startWorker = claimWorker(queue);
  }
  if (impl_->pending.load() != 0) {
    queue->sourcesPending.store(true, std::memory_order_release);
    queue->wake();
  }
  return !startWorker || startClaimedWorker(queue);
}

// Real-time safe: atomics, and a futex wake only when the source turns
// pending.
void DispatchSourceData::mergeData(uint64_t value) {
  if (!impl_ || value == 0 || impl_->cancelled.load(std::memory_order_relaxed)) return;
  // Sequentially consistent against resume(): one of the two sees the other.
  if (impl_->pending.fetch_add(value) != 0) return;
  if (!impl_->resumed.load()) return;  // resume() sees what is pending
  impl_->queue->sourcesPending.store(true, std::memory_order_release);
  impl_->queue->wake();
}

void DispatchSourceData::cancel() {
  if (!impl_) return;
  impl_->cancelled.store(true, std::memory_order_release);
  // Off its queue's list of live sources, so that a queue that outlives
  // many captures (one per reconnect) does not visit every dead source on
  // each wake-up. A worker that copied the list already finds it cancelled.
  DispatchQueueImpl* queue = impl_->queue;
  if (queue == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    auto live = std::find(queue->sources.begin(), queue->sources.end(), impl_);
    if (live == queue->sources.end()) return;
    queue->sources.erase(live);
  }
  // The list's reference; a run under way holds one of its own.
  impl_->release();
}

DispatchSourceData::DispatchSourceData(const DispatchSourceData& other) : impl_(other.impl_) {
  if (impl_) impl_->retain();
}

DispatchSourceData& DispatchSourceData::operator=(const DispatchSourceData& other) {
  if (other.impl_) other.impl_->retain();
  if (impl_) impl_->release();
  impl_ = other.impl_;
  return *this;
}

DispatchSourceData::~DispatchSourceData() {
  if (impl_) impl_->release();
}

// Read sources.

DispatchSourceRead DispatchSourceRead::makeReadSource(int fd, DispatchQueue queue) {
  auto* impl = new DispatchSourceReadImpl{};
  impl->fd = fd;
  impl->queue = queue.impl_;
  return DispatchSourceRead(impl);
}

void DispatchSourceRead::setEventHandler(std::function<void()> handler) {
  if (!impl_ || impl_->resumed.load()) return;
  impl_->handler = std::move(handler);
}

bool DispatchSourceRead::resume() {
  if (!impl_ || !impl_->queue || impl_->queue->type == DispatchQueueImpl::Type::Global)
    return false;
  DispatchQueueImpl* queue = impl_->queue;
  bool startWorker;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (impl_->cancelled.load()) return false;
    if (queue->epollFd < 0) {
      const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      const int set = epoll_create1(EPOLL_CLOEXEC);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = wake;
      if (wake < 0 || set < 0 || epoll_ctl(set, EPOLL_CTL_ADD, wake, &event) != 0) {
        if (wake >= 0) close(wake);
        if (set >= 0) close(set);
        return false;
      }
      queue->wakeFd = wake;
      queue->epollFd = set;
    }
    if (!impl_->resumed.load()) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = impl_->fd;
      if (epoll_ctl(queue->epollFd, EPOLL_CTL_ADD, impl_->fd, &event) != 0) return false;
      impl_->resumed.store(true);
      impl_->retain();
      queue->readers.push_back(impl_);
    }
    startWorker = claimWorker(queue);
  }
  // A worker asleep on the futex comes round to wait on the descriptor too.
  queue->wake();
  return !startWorker || startClaimedWorker(queue);
}

void DispatchSourceRead::cancel() {
  if (!impl_) return;
  impl_->cancelled.store(true, std::memory_order_release);
  DispatchQueueImpl* queue = impl_->queue;
  if (queue == nullptr) return;
  bool listed = false;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    auto live = std::find(queue->readers.begin(), queue->readers.end(), impl_);
    if (live != queue->readers.end()) {
      queue->readers.erase(live);
      epoll_ctl(queue->epollFd, EPOLL_CTL_DEL, impl_->fd, nullptr);
      listed = true;
    }
  }
  // On the queue no run is under way (serial); off it, one may be.
  if (currentQueue != queue) std::lock_guard<std::mutex> wait(impl_->running);
  // A worker waiting on the descriptor takes the list afresh.
  queue->wake();
  if (listed) impl_->release();  // the list's
}

DispatchSourceRead::DispatchSourceRead(const DispatchSourceRead& other) : impl_(other.impl_) {
  if (impl_) impl_->retain();
}

DispatchSourceRead& DispatchSourceRead::operator=(const DispatchSourceRead& other) {
  if (other.impl_) other.impl_->retain();
  if (impl_) impl_->release();
  impl_ = other.impl_;
  return *this;
}

DispatchSourceRead::~DispatchSourceRead() {
  if (impl_) impl_->release();
}

// Signal sources.
//
// A handler of our own writes the signal number to a self-pipe; one
// dispatcher thread reads the pipe and queues the event handler of every
// resumed source for that signal on the source's queue.

struct DispatchSourceSignalImpl {
  int signal;
  DispatchQueueImpl* queue;
  std::mutex mutex;
  std::function<void()> handler;
};

namespace {

// Trivially destructible, set before any handler is installed.
std::atomic<int> signalPipeWrite{-1};

struct SignalRegistry {
  std::mutex mutex;
  int pipeRead = -1;
  bool dispatching = false;  // the dispatcher thread runs
  std::vector<DispatchSourceSignalImpl*> resumed;
  bool installed[NSIG] = {};
};

SignalRegistry& registry() {
  static SignalRegistry* r = new SignalRegistry;
  return *r;
}

void onSignal(int signal) {
  int saved = errno;
  unsigned char number = static_cast<unsigned char>(signal);
  ssize_t ignored = ::write(signalPipeWrite.load(std::memory_order_relaxed),
                            &number, 1);
  (void)ignored;  // a full pipe already holds signals waiting to be served
  errno = saved;
}

void deliver(DispatchSourceSignalImpl* source) {
  DispatchQueueImpl::handle(source->queue).async([source] {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(source->mutex);
      handler = source->handler;
    }
    if (handler) handler();
  });
}

void* runSignalDispatcher(void* argument) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  pthread_setname_np(pthread_self(), "signals");
  for (;;) {
    unsigned char numbers[64];
    ssize_t n = ::read(fd, numbers, sizeof numbers);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return nullptr;  // the read end cannot fail unless it was closed
    }
    std::vector<DispatchSourceSignalImpl*> targets;
    for (ssize_t i = 0; i < n; ++i) {
      SignalRegistry& r = registry();
      std::lock_guard<std::mutex> lock(r.mutex);
      for (DispatchSourceSignalImpl* source : r.resumed) {
        if (source->signal == numbers[i]) targets.push_back(source);
      }
    }
    for (DispatchSourceSignalImpl* source : targets) deliver(source);
  }
}

// Called with the registry locked. A dispatcher that cannot start is tried
// again by the next resume; signals caught meanwhile wait in the pipe.
bool startDispatcher(SignalRegistry& r) {
  if (r.pipeRead < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    r.pipeRead = fds[0];
    signalPipeWrite.store(fds[1], std::memory_order_relaxed);
  }
  if (!r.dispatching)
    r.dispatching = startThread(runSignalDispatcher, reinterpret_cast<void*>(intptr_t{r.pipeRead}));
  return r.dispatching;
}

}  // namespace

DispatchSourceSignal DispatchSourceSignal::makeSignalSource(int signal,
                                                            DispatchQueue queue) {
  auto* impl = new DispatchSourceSignalImpl{};
  impl->signal = signal;
  impl->queue = queue.impl_;
  return DispatchSourceSignal(impl);
}

void DispatchSourceSignal::setEventHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

bool DispatchSourceSignal::resume() {
  SignalRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  int signal = impl_->signal;
  if (signal <= 0 || signal >= NSIG) return false;
  if (!startDispatcher(r)) return false;
  for (DispatchSourceSignalImpl* source : r.resumed) {
    if (source == impl_) return true;  // already resumed
  }
  if (!r.installed[signal]) {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(signal, &action, nullptr) != 0) return false;
    r.installed[signal] = true;
  }
  r.resumed.push_back(impl_);
  return true;
}
