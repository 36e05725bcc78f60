// SPDX-License-Identifier: MIT
// Dispatch stand-in: the main queue and its loop, the global concurrent
// queue, labelled serial queues, signal sources, data sources and read
// sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct DispatchQueueImpl;

// A handle to a queue; copies share the queue. Queues live until the process
// ends.
class DispatchQueue {
 public:
  // Served by dispatch_main() on the main thread.
  static DispatchQueue main();
  // Concurrent: an item runs on an idle thread of the queue's, or on a new
  // one when none is idle, so an item may block for ever without holding up
  // any other. Threads wait for the next item once theirs is done.
  static DispatchQueue global();
  // Serial: items run one at a time, in submission order, on one thread of
  // the queue's own, named by label.
  static DispatchQueue serial(std::string label);

  // False when the thread the item needs cannot start (the system is out of
  // threads): a global queue's item is then dropped; a serial queue's waits
  // for the next async or resume of that queue to start its thread.
  bool async(std::function<void()> work);

  // True on the thread that is running one of this queue's items.
  bool isCurrent() const;

  bool valid() const { return impl_ != nullptr; }

 private:
  explicit DispatchQueue(DispatchQueueImpl* impl) : impl_(impl) {}
  DispatchQueueImpl* impl_ = nullptr;
  friend struct DispatchQueueImpl;
  friend class DispatchSourceSignal;
  friend class DispatchSourceData;
  friend class DispatchSourceRead;
};

struct DispatchSourceSignalImpl;

// Delivers a signal to a queue as an event, also when the signal's
// disposition was set to ignore before the source was made. A source is
// inactive until resume(); it is never destroyed.
class DispatchSourceSignal {
 public:
  static DispatchSourceSignal makeSignalSource(int signal, DispatchQueue queue);
  void setEventHandler(std::function<void()> handler);
  // False when the thread that delivers signals cannot start; the signal
  // then keeps its disposition, and a later resume tries again.
  bool resume();

 private:
  explicit DispatchSourceSignal(DispatchSourceSignalImpl* impl) : impl_(impl) {}
  DispatchSourceSignalImpl* impl_;
};

struct DispatchSourceDataImpl;

// Adds up values merged from any thread and hands the sum to runs of its
// event handler on its queue (the main queue or a serial one), like
// libdispatch's DATA_ADD sources: merges that come while a run is waiting
// are folded into it. mergeData() is safe on a real-time thread: it takes
// no lock, allocates nothing and makes at most one wake-up call. A source
// is inactive until resume() (what is merged before is kept). Copies of a
// handle share the source; it is freed with its handler once cancelled (or
// never resumed) and no handle or run refers to it any more.
class DispatchSourceData {
 public:
  static DispatchSourceData makeDataAddSource(DispatchQueue queue);
  // Before resume() only.
  void setEventHandler(std::function<void(uint64_t data)> handler);
  // False when the queue's thread cannot start: what is merged waits for a
  // later resume (or async on the queue) to start it.
  bool resume();
  // value > 0.
  void mergeData(uint64_t value);
  // Merges from now on are dropped and no further run starts; a run under
  // way finishes.
  void cancel();

  DispatchSourceData() = default;
  DispatchSourceData(const DispatchSourceData& other);
  DispatchSourceData& operator=(const DispatchSourceData& other);
  ~DispatchSourceData();
  bool valid() const { return impl_ != nullptr; }

 private:
  explicit DispatchSourceData(DispatchSourceDataImpl* impl) : impl_(impl) {}
  DispatchSourceDataImpl* impl_ = nullptr;
};

struct DispatchSourceReadImpl;

// Runs its event handler on its queue (the main queue or a serial one)
// whenever its file descriptor is readable, like libdispatch's read sources.
// The handler reads what made it so: while the descriptor stays readable,
// runs follow one another. The queue's own thread waits on the descriptor
// whenever it has nothing else to run, so a run wakes no other thread. A
// source is inactive until resume(). Copies of a handle share the source.
// The descriptor stays the caller's, to close once the source is cancelled;
// a queue takes one source a descriptor.
class DispatchSourceRead {
 public:
  static DispatchSourceRead makeReadSource(int fd, DispatchQueue queue);
  // Before resume() only.
  void setEventHandler(std::function<void()> handler);
  // False on the global queue, or when the queue's thread or its wake-up
  // descriptor cannot be had: the source is then inactive.
  bool resume();
  // No run starts once this returns, and none is under way: off the queue,
  // this waits for a run under way to finish. Not from the handler.
  void cancel();

  DispatchSourceRead() = default;
  DispatchSourceRead(const DispatchSourceRead& other);
  DispatchSourceRead& operator=(const DispatchSourceRead& other);
  ~DispatchSourceRead();
  bool valid() const { return impl_ != nullptr; }

 private:
  explicit DispatchSourceRead(DispatchSourceReadImpl* impl) : impl_(impl) {}
  DispatchSourceReadImpl* impl_ = nullptr;
};

// Serves the main queue on the calling (main) thread; never returns.
[[noreturn]] void dispatch_main();
