// SPDX-License-Identifier: MIT
#include "platform/foundation.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Puts fd in place of one of the standard descriptors for the life of the
// object, so the process-wide handles can be pointed at a pipe.
class StandardStreamSwap {
 public:
  // saved_ keeps a duplicate of the original descriptor, because dup2 closes whatever standardFd
  // refers to before putting the replacement there.
  StandardStreamSwap(int standardFd, int replacement)
      : standardFd_(standardFd), saved_(dup(standardFd)) {
    // Text still buffered in stdout has to leave through the old descriptor; otherwise it would
    // later be flushed into the pipe and mix with the bytes under test.
    std::fflush(stdout);
    dup2(replacement, standardFd_);
  }
  ~StandardStreamSwap() {
    // Restoring also closes the standard descriptor's copy of the pipe end. A reader sees the end
    // of the pipe once the last write descriptor is closed, so this has to happen before it can
    // finish.
    dup2(saved_, standardFd_);
    close(saved_);
  }

 private:
  int standardFd_;
  int saved_;
};

struct Pipe {
  // -1 marks an end that is closed, so closing an end early and then destroying the object does
  // not close a descriptor number twice.
  int read = -1, write = -1;
  explicit Pipe(bool nonBlocking = false) {
    int fds[2];
    // O_NONBLOCK set here applies to both ends, which is why readSlowly must handle EAGAIN as well
    // as the writer.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  void closeRead() {
    if (read >= 0) close(read);
    read = -1;
  }
  void closeWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  // The i / 251 term breaks the 256-byte period that i * 7 alone has: byte 0 is 0, and byte 256 is
  // 1792 + 1 = 1793, which is 1 modulo 256. A run that is lost or moved by 256 bytes therefore
  // shows in the comparison.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Reads fd to its end in small pieces with pauses, so the writer keeps
// finding the pipe full.
std::vector<uint8_t> readSlowly(int fd) {
  std::vector<uint8_t> got;
  uint8_t piece[4096];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    // Zero is the end of the pipe; any other error also stops the loop and returns the bytes read
    // so far, so a failure shows up as a short result.
    if (n <= 0) return got;
    got.insert(got.end(), piece, piece + n);
    // With full pieces this pauses once in 64 KiB: a size of 61440 leaves a remainder of 61440 and
    // reads on, 65536 leaves 0 and sleeps.
    if (got.size() % (64 * 1024) < sizeof piece) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

struct WriteCase {
  const char* name;
  bool nonBlocking;  // the writer must wait for room instead of blocking
  bool reportErrors;  // write() rather than writeData()
};

// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of
// WriteCase; failures then show the case's name instead of its raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class FileHandleWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(FileHandleWrite, DeliversEverythingInOrderThroughAFullPipe) {
  const WriteCase& c = GetParam();
  Pipe pipe(c.nonBlocking);
  // Far more than a pipe holds (64 KiB by default).
  std::vector<uint8_t> sent = pattern(1024 * 1024 + 13);
  std::vector<uint8_t> received;
  // The reader must be running before the write starts, since the payload does not fit in the pipe
  // and the writer would wait for ever.
  std::thread reader([&] { received = readSlowly(pipe.read); });
  {
    StandardStreamSwap swap(STDOUT_FILENO, pipe.write);
    FileHandle& out = FileHandle::fileHandleWithStandardOutput();
    if (c.reportErrors) {
      EXPECT_EQ(out.write(sent), 0);
    } else {
      out.writeData(std::string_view(reinterpret_cast<const char*>(sent.data()), sent.size()));
    }
  }
  // The swap has already dropped its copy of the write end, so this closes the last one and lets
  // readSlowly return; joining before this would hang.
  pipe.closeWrite();
  reader.join();
  ASSERT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, FileHandleWrite,
    testing::Values(WriteCase{"BlockingWrite", false, true},
                    WriteCase{"BlockingWriteData", false, false},
                    WriteCase{"NonBlockingWrite", true, true},
                    WriteCase{"NonBlockingWriteData", true, false}),
    [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST(FileHandle, WriteReportsEpipeWhenTheReaderIsGone) {
  struct sigaction ignore = {}, saved;
  ignore.sa_handler = SIG_IGN;
  // By default SIGPIPE ends the process; when it is ignored, writing to a pipe without readers
  // fails with EPIPE instead.
  sigaction(SIGPIPE, &ignore, &saved);
  Pipe pipe;
  pipe.closeRead();
  const std::string line = "gone\n";
  int result;
  {
    StandardStreamSwap swap(STDERR_FILENO, pipe.write);
    FileHandle& err = FileHandle::fileHandleWithStandardError();
    result = err.write(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    err.writeData(line);  // must return, not raise
  }
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(result, EPIPE);
}

struct ReadCase {
  const char* name;
  bool nonBlocking;
  // Prepares the pipe (and may start a writer); returns the descriptor that
  // stands in for standard input.
  std::function<int(Pipe&, std::thread&)> prepare;
  std::string expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

void writeText(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
}

class FileHandleRead : public testing::TestWithParam<ReadCase> {};

TEST_P(FileHandleRead, AvailableData) {
  const ReadCase& c = GetParam();
  Pipe pipe(c.nonBlocking);
  std::thread writer;
  int input = c.prepare(pipe, writer);
  Data data;
  {
    StandardStreamSwap swap(STDIN_FILENO, input);
    data = FileHandle::fileHandleWithStandardInput().availableData();
  }
  // Destroying a joinable std::thread ends the process, and the writer uses a descriptor that pipe
  // closes on leaving the test, so join first; cases without a writer leave the thread empty.
  if (writer.joinable()) writer.join();
  EXPECT_EQ(std::string(data.begin(), data.end()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Pipes, FileHandleRead,
    testing::Values(
        ReadCase{"DataWaiting", false,
                 [](Pipe& p, std::thread&) {
                   writeText(p.write, "abc");
                   return p.read;
                 },
                 "abc"},
        ReadCase{"EndAfterTheWriterCloses", false,
                 [](Pipe& p, std::thread&) {
                   p.closeWrite();
                   return p.read;
                 },
                 ""},
        // A non-blocking descriptor with nothing yet must wait, not report
        // the end.
        ReadCase{"NonBlockingWaitsForData", true,
                 [](Pipe& p, std::thread& writer) {
                   int fd = p.write;
                   writer = std::thread([fd] {
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     writeText(fd, "late");
                   });
                   return p.read;
                 },
                 "late"},
        // Reading the write end fails; that counts as the end.
        ReadCase{"ErrorCountsAsTheEnd", false, [](Pipe& p, std::thread&) { return p.write; },
                 ""}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(FileHandle, AvailableDataReturnsAtMostOneChunk) {
  Pipe pipe;
  // Nothing reads while the test writes, so the whole 100 KiB must fit; in a default 64 KiB pipe
  // the write would block.
  fcntl(pipe.write, F_SETPIPE_SZ, 256 * 1024);
  std::vector<uint8_t> sent = pattern(100 * 1024);
  ASSERT_EQ(::write(pipe.write, sent.data(), sent.size()),
            static_cast<ssize_t>(sent.size()));
  StandardStreamSwap swap(STDIN_FILENO, pipe.read);
  Data first = FileHandle::fileHandleWithStandardInput().availableData();
  Data second = FileHandle::fileHandleWithStandardInput().availableData();
  // 102400 bytes are waiting: the first call takes 65536 and the second the remaining 36864.
  EXPECT_EQ(first.size(), 64u * 1024);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_TRUE(first == sent);
}

TEST(UUID, RandomVersionFourInCanonicalText) {
  UUID a = UUID::random();
  UUID b = UUID::random();
  std::string text = a.UUIDString();
  ASSERT_EQ(text.size(), 36u);
  for (size_t i = 0; i < text.size(); ++i) {
    // The groups are 8-4-4-4-12 digits, 32 in all, and the four hyphens make 36.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(text[i], '-') << text;
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i])) ||
                  (text[i] >= 'A' && text[i] <= 'F'))
          << text;
    }
  }
  // Index 14 opens the third group and holds the version; index 19 opens the fourth, whose top two
  // bits are 10, giving 8, 9, A or B.
  EXPECT_EQ(text[14], '4') << text;
  EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;  // RFC 4122 variant
  EXPECT_FALSE(a == b);
  EXPECT_NE(text, b.UUIDString());
  UUID copy = a;
  EXPECT_TRUE(copy == a);
}

// A signal that only interrupts: its handler does nothing and system calls
// are not restarted.
void interruptOnly(int) {}

TEST(Thread, SleepLastsThroughASignal) {
  struct sigaction action = {}, saved;
  action.sa_handler = interruptOnly;
  sigaction(SIGUSR1, &action, &saved);
  pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    // 30 ms falls well inside the 200 ms sleep, so a sleep that gave up on EINTR would come back
    // early and fail the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pthread_kill(sleeper, SIGUSR1);
  });
  auto start = std::chrono::steady_clock::now();
  Thread::sleepForTimeInterval(0.2);
  auto slept = std::chrono::steady_clock::now() - start;
  interrupter.join();
  // Restored after the join, when the signal has been sent; SIGUSR1 arriving under its default
  // action would end the process.
  sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_GE(slept, std::chrono::milliseconds(200));
}

TEST(Thread, NoSleepForNothingNegativeOrNaN) {
  // NaN compares false with everything, so a test such as seconds <= 0 alone would not catch it.
  for (double seconds : {0.0, -1.0, -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    Thread::sleepForTimeInterval(seconds);  // returns at all
  }
}

TEST(CFString, ReferenceCountingAndLiveCount) {
  size_t before = CFStringLiveCount();
  // 0xFF cannot occur in UTF-8, so creation replaces it with U+FFFD, the bytes EF BF BD. The count
  // of references then goes 1, 2, 1, 0, and the live count drops at the last step.
  CFStringRef s = CFStringCreateWithUTF8("Mic\xFF");
  EXPECT_EQ(CFStringLiveCount(), before + 1);
  EXPECT_EQ(CFStringGetText(s), "Mic\xEF\xBF\xBD");
  EXPECT_EQ(CFRetain(s), s);
  CFRelease(s);
  EXPECT_EQ(CFStringLiveCount(), before + 1);
  EXPECT_EQ(CFStringGetText(s), "Mic\xEF\xBF\xBD");
  CFRelease(s);
  EXPECT_EQ(CFStringLiveCount(), before);
}

TEST(CFString, CountsFromManyThreads) {
  size_t before = CFStringLiveCount();
  CFStringRef shared = CFStringCreateWithUTF8("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 10000; ++i) {
        CFRelease(CFStringCreateWithUTF8("x"));
        CFRelease(CFRetain(shared));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(CFStringLiveCount(), before + 1);
  CFRelease(shared);
  EXPECT_EQ(CFStringLiveCount(), before);
}

#define FFFD "\xEF\xBF\xBD"

struct Utf8Case {
  const char* name;
  // std::string keeps its length, so a case can hold a NUL byte in the middle.
  std::string input;
  std::string expected;  // the repaired text; equal to input when valid
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8 : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, RepairsEachMaximalInvalidSubpart) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(ValidUTF8(c.input), c.expected);
  EXPECT_EQ(IsValidUTF8(c.input), c.input == c.expected);
  EXPECT_TRUE(IsValidUTF8(ValidUTF8(c.input)));
}

// One U+FFFD replaces the longest start of a sequence that could still have become valid: E2 82 at
// the end gives one. In E0 80 AF the 80 may not follow E0, so the three bytes give one each.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8,
    testing::Values(
        Utf8Case{"Empty", "", ""},
        Utf8Case{"Ascii", "Zoom", "Zoom"},
        Utf8Case{"EmbeddedNul", std::string("a\0b", 3), std::string("a\0b", 3)},
        Utf8Case{"TwoByte", "caf\xC3\xA9", "caf\xC3\xA9"},
        Utf8Case{"ThreeByte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        Utf8Case{"FourByte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        Utf8Case{"HighestScalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        Utf8Case{"ReplacementCharacterItself", FFFD, FFFD},
        Utf8Case{"StrayContinuations", "a\x80\xBF" "b", "a" FFFD FFFD "b"},
        Utf8Case{"OverlongTwoByte", "\xC0\xAF", FFFD FFFD},
        Utf8Case{"OverlongC1", "\xC1\xBF", FFFD FFFD},
        Utf8Case{"OverlongThreeByte", "\xE0\x80\xAF", FFFD FFFD FFFD},
        Utf8Case{"OverlongFourByte", "\xF0\x8F\xBF\xBF", FFFD FFFD FFFD FFFD},
        Utf8Case{"Surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
        Utf8Case{"LastBeforeSurrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        Utf8Case{"AboveHighestScalar", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
        Utf8Case{"LeadF5AndFF", "\xF5\xFF", FFFD FFFD},
        Utf8Case{"TruncatedAtEnd", "ab\xE2\x82", "ab" FFFD},
        Utf8Case{"TruncatedBeforeAscii", "\xF0\x9F\x98x", FFFD "x"},
        Utf8Case{"TruncatedBeforeNewLead", "\xE2\x82\xC3\xA9", FFFD "\xC3\xA9"},
        // The worked example of the Unicode Standard, section 3.9.
        Utf8Case{"UnicodeExample",
                 "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                 "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

TEST(Value, FindAndSetOnADictionary) {
  Value v;
  v.set("b", "1");
  v.set("a", "x");
  v.set("b", true);  // replaces in place
  ASSERT_TRUE(v.isDictionary());
  ASSERT_EQ(v.dictionary().size(), 2u);
  // Replacing "b" kept its first position; entries stay in the order their keys were first set.
  EXPECT_EQ(v.dictionary()[0].key, "b");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_TRUE(v.find("b")->isBoolean());
  EXPECT_EQ(v.find("a")->string(), "x");
  EXPECT_EQ(v.find("missing"), nullptr);

  Value array(Value::Array{Value(true)});
  EXPECT_EQ(array.find("b"), nullptr);
  array.set("b", false);  // not a dictionary: left as it was
  EXPECT_TRUE(array.isArray());
  EXPECT_EQ(array.array().size(), 1u);
}

}  // namespace
