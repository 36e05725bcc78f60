// SPDX-License-Identifier: MIT
#include "platform/dispatch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation.h"

namespace {

// A count that tests wait on. Shared through shared_ptr, so an item that
// outlives a failed test touches nothing freed.
struct Counter {
  // Guards value. Taking it in both add() and waitFor() also makes whatever a thread wrote before
  // add() visible to the thread whose wait saw that count.
  std::mutex mutex;
  std::condition_variable changed;
  // Only ever grows, so a target once reached stays reached and several waits on the same counter
  // need no reset.
  int value = 0;

  void add() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++value;
    }
    // Wakes all waiters, since each may wait for a different target; one wake could go to a thread
    // whose target is still ahead.
    changed.notify_all();
  }
  // False when the count is not reached in time (the test then fails instead
  // of hanging).
  bool waitFor(int target) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked before sleeping, so an add() that came before the wait is not
    // missed, and a spurious wake-up does not end it.
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return value >= target; });
  }
};

constexpr int kItems = 200;

TEST(SerialQueue, RunsItemsInOrderOneAtATimeOnOneThread) {
  struct State {
    Counter done;
    Counter gate;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<int> order;  // only touched by the queue's items
    std::vector<pthread_t> threads;
  };
  auto state = std::make_shared<State>();
  DispatchQueue queue = DispatchQueue::serial("order");
  for (int i = 0; i < kItems; ++i) {
    queue.async([state, queue, i]() mutable {
      if (state->running.fetch_add(1) != 0) state->overlapped = true;
      // The first item waits until all are queued, so the nested item below
      // is queued behind every one of them.
      if (i == 0) {
        state->gate.waitFor(1);
        queue.async([state] {
          state->order.push_back(kItems);
          state->threads.push_back(pthread_self());
          state->done.add();
        });
      }
      if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      state->order.push_back(i);
      state->threads.push_back(pthread_self());
      state->running.fetch_sub(1);
      state->done.add();
    });
  }
  state->gate.add();
  ASSERT_TRUE(state->done.waitFor(kItems + 1));
  EXPECT_FALSE(state->overlapped);
  ASSERT_EQ(state->order.size(), static_cast<size_t>(kItems + 1));
  for (int i = 0; i <= kItems; ++i) EXPECT_EQ(state->order[i], i);
  for (pthread_t t : state->threads) EXPECT_TRUE(pthread_equal(t, state->threads[0]));
}

TEST(SerialQueue, LosesNothingQueuedFromManyThreads) {
  struct State {
    Counter done;
    std::vector<std::vector<int>> seen = std::vector<std::vector<int>>(4);
  };
  auto state = std::make_shared<State>();
  DispatchQueue queue = DispatchQueue::serial("many");
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([state, queue, p]() mutable {
      for (int i = 0; i < kPerThread; ++i) {
        queue.async([state, p, i] {
          state->seen[p].push_back(i);
          state->done.add();
        });
      }
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(state->done.waitFor(4 * kPerThread));
  for (const std::vector<int>& seen : state->seen) {
    ASSERT_EQ(seen.size(), static_cast<size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[i], i);
  }
}

struct LabelCase {
  const char* name;
  std::string label;
  // What the system should report for the worker: the label, cut to its first 15 characters if
  // longer.
  std::string threadName;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const LabelCase& c, std::ostream* os) { *os << c.name; }

class SerialQueueLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(SerialQueueLabel, NamesItsThreadAndKnowsItIsCurrent) {
  const LabelCase& c = GetParam();
  struct Seen {
    Counter done;
    std::string threadName;
    bool current = false, otherCurrent = true, mainCurrent = true;
  };
  auto seen = std::make_shared<Seen>();
  DispatchQueue queue = DispatchQueue::serial(c.label);
  DispatchQueue other = DispatchQueue::serial(c.label);
  queue.async([seen, queue, other] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen->threadName = name;
    seen->current = queue.isCurrent();
    seen->otherCurrent = other.isCurrent();
    seen->mainCurrent = DispatchQueue::main().isCurrent();
    seen->done.add();
  });
  ASSERT_TRUE(seen->done.waitFor(1));
  EXPECT_EQ(seen->threadName, c.threadName);
  EXPECT_TRUE(seen->current);
  EXPECT_FALSE(seen->otherCurrent);
  EXPECT_FALSE(seen->mainCurrent);
  EXPECT_FALSE(queue.isCurrent());
}

INSTANTIATE_TEST_SUITE_P(
    Labels, SerialQueueLabel,
    testing::Values(LabelCase{"Short", "capture", "capture"},
                    LabelCase{"CutTo15", "org.vepaudio.capture.output",
                              "org.vepaudio.ca"}),
    [](const testing::TestParamInfo<LabelCase>& info) { return info.param.name; });

// Items queued back to back, before any has started, each get a thread:
// none waits behind one that blocks.
TEST(GlobalQueue, ItemsBlockedForEverHoldUpNothing) {
  struct State {
    Counter blockedStarted;
    Counter release;  // never reached until the test lets the items go
    Counter otherRan;
    std::atomic<int> blockedFinished{0};
    std::atomic<bool> otherCurrent{false};
  };
  auto state = std::make_shared<State>();
  DispatchQueue global = DispatchQueue::global();
  constexpr int kBlocked = 3;
  for (int i = 0; i < kBlocked; ++i) {
    global.async([state] {
      state->blockedStarted.add();
      while (!state->release.waitFor(1)) {
      }
      state->blockedFinished.fetch_add(1);
    });
  }
  global.async([state] {
    state->otherCurrent = DispatchQueue::global().isCurrent();
    state->otherRan.add();
  });
  EXPECT_TRUE(state->blockedStarted.waitFor(kBlocked));
  EXPECT_TRUE(state->otherRan.waitFor(1));
  EXPECT_TRUE(state->otherCurrent);
  EXPECT_EQ(state->blockedFinished.load(), 0);
  state->release.add();
}

// A thread whose item is done takes the next one: items that come one after
// another run on the threads the queue already has (a few, left by the
// test before), not on a thread each.
TEST(GlobalQueue, IdleThreadsTakeTheNextItems) {
  constexpr int kItems = 20;
  auto threads = std::make_shared<std::vector<pid_t>>(kItems);
  auto done = std::make_shared<Counter>();
  for (int i = 0; i < kItems; ++i) {
    DispatchQueue::global().async([threads, done, i] {
      (*threads)[i] = pid_t(syscall(SYS_gettid));
      done->add();
    });
    ASSERT_TRUE(done->waitFor(i + 1));
    // Time for the thread to wait for more.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(threads->begin(), threads->end());
  const auto distinct = std::unique(threads->begin(), threads->end()) - threads->begin();
  EXPECT_LT(distinct, kItems / 2) << "a thread for each item";
}

// What a data source's handler saw. Written only on the source's queue; the
// test reads it once a later item of that queue has run (total at any time).
struct DataSeen {
  Counter runs;
  // Atomic because a test polls it while the handler may be running; the other plain fields must
  // wait for the queue.
  std::atomic<uint64_t> total{0};
  std::vector<uint64_t> data;
  bool onQueue = true;
};

DispatchSourceData makeSource(DispatchQueue queue, std::shared_ptr<DataSeen> seen) {
  DispatchSourceData source = DispatchSourceData::makeDataAddSource(queue);
  // Set here, before the caller resumes the source, because setEventHandler() ignores a source
  // already resumed. The source is returned unresumed so that a test can merge into it first.
  source.setEventHandler([queue, seen](uint64_t data) {
    // Once false it stays false, so a single run off the queue is enough to fail the test.
    seen->onQueue = seen->onQueue && queue.isCurrent();
    seen->total += data;
    seen->data.push_back(data);
    // Comes last, so whoever waits for this run also sees its data.
    seen->runs.add();
  });
  return source;
}

// Runs an item on queue and waits for it, so that everything queued or
// pending before has run.
bool flush(DispatchQueue queue) {
  auto done = std::make_shared<Counter>();
  // Items run first in, first out, so this one starts only after those queued earlier have
  // finished. Calling flush() from an item of the same queue would block the worker it waits for,
  // and return false after the timeout.
  queue.async([done] { done->add(); });
  return done->waitFor(1);
}

TEST(DataSource, AddsUpMergesFromManyThreadsOnItsQueue) {
  auto seen = std::make_shared<DataSeen>();
  DispatchQueue queue = DispatchQueue::serial("data");
  DispatchSourceData source = makeSource(queue, seen);
  source.resume();
  constexpr int kPerThread = 5000;
  std::vector<std::thread> producers;
  for (int p = 1; p <= 4; ++p)
    producers.emplace_back([source, p]() mutable {
      for (int i = 0; i < kPerThread; ++i) source.mergeData(uint64_t(p));
    });
  for (std::thread& t : producers) t.join();
  const uint64_t expected = uint64_t(kPerThread) * (1 + 2 + 3 + 4);
  // Every merge is followed by a run that sees it, with no item queued to
  // wake the queue.
  for (int i = 0; i < 1000 && seen->total.load() != expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(seen->total.load(), expected) << "a merge woke nobody";
  ASSERT_TRUE(flush(queue));
  EXPECT_TRUE(seen->onQueue);
  for (uint64_t d : seen->data) EXPECT_GT(d, 0u);
}

TEST(DataSource, FoldsMergesWhileItsQueueIsBusyIntoOneRun) {
  auto seen = std::make_shared<DataSeen>();
  DispatchQueue queue = DispatchQueue::serial("busy data");
  DispatchSourceData source = makeSource(queue, seen);
  source.mergeData(1);  // before resume: kept
  auto started = std::make_shared<Counter>();
  auto gate = std::make_shared<Counter>();
  queue.async([started, gate] {
    started->add();
    gate->waitFor(1);
  });
  ASSERT_TRUE(started->waitFor(1));
  source.resume();
  source.mergeData(2);
  source.mergeData(3);
  gate->add();
  ASSERT_TRUE(seen->runs.waitFor(1));
  ASSERT_TRUE(flush(queue));
  EXPECT_EQ(seen->data, std::vector<uint64_t>{6});

  source.cancel();
  source.mergeData(4);
  ASSERT_TRUE(flush(queue));
  EXPECT_EQ(seen->data, std::vector<uint64_t>{6}) << "no run after cancel()";
}

// A source that is cancelled is freed with its handler once nothing refers
// to it, also while its queue runs on: a queue that outlives many sources
// (one per capture replaced) holds none of them. One never resumed goes
// with its last handle.
TEST(DataSource, IsFreedWithItsHandlerOnceCancelledAndDropped) {
  DispatchQueue queue = DispatchQueue::serial("freed data");
  for (bool resumed : {true, false}) {
    auto held = std::make_shared<Counter>();
    {
      DispatchSourceData source = DispatchSourceData::makeDataAddSource(queue);
      source.setEventHandler([held](uint64_t) { held->add(); });
      DispatchSourceData copy = source;
      if (resumed) {
        ASSERT_TRUE(copy.resume());
        copy.mergeData(1);
        ASSERT_TRUE(held->waitFor(1));
      }
      source.cancel();
      copy.mergeData(1);  // dropped, and safe through any handle
    }
    ASSERT_TRUE(flush(queue));
    EXPECT_EQ(held.use_count(), 1) << (resumed ? "resumed" : "never resumed")
                                   << ": the source and its handler are kept";
  }
}

// A pipe whose read end a source watches: each byte written is one run of
// its handler, which reads it.
struct Watched {
  int fds[2] = {-1, -1};
  Counter runs;
  std::atomic<bool> onQueue{true};
  DispatchSourceRead source;

  explicit Watched(DispatchQueue queue) {
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    source = DispatchSourceRead::makeReadSource(fds[0], queue);
    source.setEventHandler([this, queue] {
      char byte;
      if (read(fds[0], &byte, 1) == 1) {
        if (!queue.isCurrent()) onQueue = false;
        runs.add();
      }
    });
  }
  ~Watched() {
    source.cancel();
    close(fds[0]);
    close(fds[1]);
  }
  void write() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
};

// The queue's thread waits on the descriptor and on its other work at once:
// items and merges still wake it, a handler's merge into a source of its own
// queue runs after it, and every byte is one run on the queue.
TEST(ReadSource, RunsOnItsQueueBesideItemsAndDataSources) {
  DispatchQueue queue = DispatchQueue::serial("read");
  Watched watched(queue);
  ASSERT_TRUE(watched.source.valid());
  auto seen = std::make_shared<DataSeen>();
  DispatchSourceData data = makeSource(queue, seen);
  ASSERT_TRUE(data.resume());
  ASSERT_TRUE(watched.source.resume());
  for (int round = 1; round <= 20; ++round) {
    watched.write();
    ASSERT_TRUE(watched.runs.waitFor(round)) << "round " << round << ": the byte woke nobody";
    auto item = std::make_shared<Counter>();
    ASSERT_TRUE(queue.async([item] { item->add(); }));
    ASSERT_TRUE(item->waitFor(1)) << "round " << round << ": an item waits behind poll()";
    data.mergeData(1);
    ASSERT_TRUE(seen->runs.waitFor(round)) << "round " << round << ": a merge waits";
  }
  EXPECT_TRUE(watched.onQueue.load());

  DispatchQueue other = DispatchQueue::serial("read and merge");
  Watched merging(other);
  auto merged = std::make_shared<DataSeen>();
  DispatchSourceData own = makeSource(other, merged);
  ASSERT_TRUE(own.resume());
  merging.source.setEventHandler([&merging, own]() mutable {
    char byte;
    if (read(merging.fds[0], &byte, 1) == 1) own.mergeData(1);
  });
  ASSERT_TRUE(merging.source.resume());
  merging.write();
  EXPECT_TRUE(merged->runs.waitFor(1)) << "a merge from the handler was not run";
}

// A cancel off the queue waits for the run under way; after it returns no
// run starts, however readable the descriptor stays.
TEST(ReadSource, CancelWaitsForARunAndNoneStartsAfter) {
  DispatchQueue queue = DispatchQueue::serial("read cancel");
  Watched watched(queue);
  auto entered = std::make_shared<Counter>();
  auto gate = std::make_shared<Counter>();
  std::atomic<bool> running{false};
  std::atomic<int> runs{0};
  watched.source.setEventHandler([&, entered, gate] {
    running = true;
    ++runs;
    entered->add();
    gate->waitFor(1);
    running = false;  // the byte stays: the descriptor stays readable
  });
  ASSERT_TRUE(watched.source.resume());
  watched.write();
  ASSERT_TRUE(entered->waitFor(1));
  std::thread opener([gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate->add();
  });
  watched.source.cancel();
  EXPECT_FALSE(running.load()) << "cancel() returned during a run";
  opener.join();
  const int after = runs.load();
  ASSERT_TRUE(flush(queue));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs.load(), after) << "a run started after cancel()";
}

// A process that the system lets start no thread: every call that needs one
// says so, nothing ends the process, and what a serial queue was given runs
// once a thread can start. The limit on threads counts those of the real
// user, so the child becomes a user that runs nothing else; root is not held
// to the limit.
[[noreturn]] void runWithThreadsRefused() {
  alarm(10);
  rlimit limit{1, 64};  // this process only
  const uid_t unused = 60000 + getpid() % 5000;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0 || setresgid(unused, unused, unused) != 0 ||
      setresuid(unused, unused, unused) != 0)
    std::_Exit(3);
  static std::atomic<int> ran{0};
  static int refusals = 0;
  DispatchQueue queue = DispatchQueue::serial("refused");
  refusals += !queue.async([] { ran.fetch_add(1); });
  refusals += !DispatchQueue::global().async([] { std::_Exit(4); });
  DispatchSourceData data = DispatchSourceData::makeDataAddSource(queue);
  data.setEventHandler([](uint64_t) { ran.fetch_add(1); });
  data.mergeData(1);
  refusals += !data.resume();
  DispatchSourceSignal signals =
      DispatchSourceSignal::makeSignalSource(SIGTERM, DispatchQueue::main());
  refusals += !signals.resume();
  struct sigaction term = {};
  sigaction(SIGTERM, nullptr, &term);
  if (refusals != 4 || term.sa_handler != SIG_DFL) std::_Exit(5);

  limit.rlim_cur = 64;
  setrlimit(RLIMIT_NPROC, &limit);
  // Starts the worker at last. It serves the pending source first, then the item refused earlier,
  // so ran is 2 when this third piece of work checks it.
  if (!queue.async([] { std::_Exit(ran.load() == 2 ? 0 : 6); })) std::_Exit(7);
  for (;;) pause();
}

TEST(RefusedThreads, AreReportedAndLoseNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an unused user";
  // This style runs the test binary afresh for the child instead of continuing from a fork of a
  // process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithThreadsRefused(), testing::ExitedWithCode(0), "")
      << "3: could not become an unused user; 4: a refused item ran; 5: a refusal was not "
         "reported or the signal's disposition changed; 6: a queued item or merge was lost; "
         "7: the queue's thread did not start once allowed";
}

// The main queue and signal sources change the whole process, so each case
// runs in a freshly started child.
struct ProcessCase {
  const char* name;
  std::function<void()> body;  // must end the process
  // Judges the child's wait status, so a case can expect either an exit code or death by a signal.
  std::function<bool(int)> ended;
  const char* description;
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class MainQueueProcess : public testing::TestWithParam<ProcessCase> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(MainQueueProcess, Ends) {
  const ProcessCase& c = GetParam();
  EXPECT_EXIT(
      {
        alarm(10);  // a case that hangs fails as killed by SIGALRM
        c.body();
      },
      c.ended, "")
      << c.description;
}

void exitWhenCalledTwice() {
  static std::atomic<int>* calls = new std::atomic<int>(0);
  // The first call sees 0 and returns, the second sees 1 and exits. The count is shared by all
  // callers, so two sources with one call each are enough.
  if (calls->fetch_add(1) == 1) std::exit(0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MainQueueProcess,
    testing::Values(
        ProcessCase{"ItemsQueuedEarlierRunOnTheMainThread",
                    [] {
                      static pthread_t mainThread = pthread_self();
                      static bool first = false;
                      DispatchQueue::main().async([] {
                        first = pthread_equal(pthread_self(), mainThread) &&
                                DispatchQueue::main().isCurrent();
                      });
                      DispatchQueue::main().async([] { std::exit(first ? 0 : 1); });
                      dispatch_main();
                    },
                    testing::ExitedWithCode(0),
                    "items run in order on the thread that called dispatch_main"},
        ProcessCase{"IgnoredSignalReachesTheMainQueue",
                    [] {
                      signal(SIGTERM, SIG_IGN);
                      auto source = DispatchSourceSignal::makeSignalSource(
                          SIGTERM, DispatchQueue::main());
                      source.setEventHandler([] { std::exit(0); });
                      source.resume();
                      kill(getpid(), SIGTERM);
                      dispatch_main();
                    },
                    testing::ExitedWithCode(0),
                    "a resumed source turns an ignored SIGTERM into its handler"},
        ProcessCase{"TwoSourcesBothGetTheSignal",
                    [] {
                      signal(SIGINT, SIG_IGN);
                      for (int i = 0; i < 2; ++i) {
                        auto source = DispatchSourceSignal::makeSignalSource(
                            SIGINT, DispatchQueue::main());
                        source.setEventHandler(exitWhenCalledTwice);
                        source.resume();
                      }
                      kill(getpid(), SIGINT);
                      dispatch_main();
                    },
                    testing::ExitedWithCode(0), "both handlers run"},
        ProcessCase{"SourceOnASerialQueue",
                    [] {
                      signal(SIGTERM, SIG_IGN);
                      auto queue = DispatchQueue::serial("signals");
                      auto source = DispatchSourceSignal::makeSignalSource(SIGTERM, queue);
                      source.setEventHandler([queue] { std::exit(queue.isCurrent() ? 0 : 1); });
                      source.resume();
                      kill(getpid(), SIGTERM);
                      Thread::sleepForTimeInterval(20);
                    },
                    testing::ExitedWithCode(0), "the handler runs on the source's queue"},
        ProcessCase{"UnresumedSourceLeavesTheDefaultAction",
                    [] {
                      auto source = DispatchSourceSignal::makeSignalSource(
                          SIGTERM, DispatchQueue::main());
                      source.setEventHandler([] { std::exit(1); });
                      kill(getpid(), SIGTERM);
                      dispatch_main();
                    },
                    testing::KilledBySignal(SIGTERM),
                    "before resume() the signal keeps its own disposition"},
        ProcessCase{"UnresumedSourceLeavesTheSignalIgnored",
                    [] {
                      signal(SIGTERM, SIG_IGN);
                      auto source = DispatchSourceSignal::makeSignalSource(
                          SIGTERM, DispatchQueue::main());
                      source.setEventHandler([] { std::exit(1); });
                      kill(getpid(), SIGTERM);
                      DispatchQueue::main().async([] { std::exit(0); });
                      dispatch_main();
                    },
                    testing::ExitedWithCode(0),
                    "before resume() an ignored signal stays ignored"},
        ProcessCase{"ExitFromAnotherThreadWhileWorkersRun",
                    [] {
                      auto queue = DispatchQueue::serial("busy");
                      for (int i = 0; i < 100; ++i) {
                        queue.async([] { Thread::sleepForTimeInterval(0.001); });
                      }
                      DispatchQueue::global().async([] { Thread::sleepForTimeInterval(60); });
                      DispatchQueue::global().async([] {
                        Thread::sleepForTimeInterval(0.01);
                        std::exit(0);
                      });
                      dispatch_main();
                    },
                    testing::ExitedWithCode(0), "exit() is clean from any thread"}),
    [](const testing::TestParamInfo<ProcessCase>& info) { return info.param.name; });

}  // namespace
