// SPDX-License-Identifier: MIT
// File handles over the standard descriptors, and a thread sleep.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>

#include "platform/foundation.h"

namespace {

// Read size of availableData(): one read returns at most this much.
constexpr size_t kReadChunk = 64 * 1024;

// What standard output's pipe holds at most, when the system allows: about
// 5 s of the stream rather than the kernel's usual 64 KiB, a third of a
// second. The stream is written as it is captured; what a host that stops
// reading for a moment does not take waits here, and the capture goes on
// meanwhile. Kernel memory, taken only as the pipe fills.
constexpr int kOutputPipeBytes = 1 << 20;

// Grows a pipe on fd to kOutputPipeBytes, or as near as the system's limit
// for unprivileged pipes lets; anything else stays as it is.
void growPipe(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  for (int bytes = kOutputPipeBytes; bytes > 64 * 1024; bytes /= 2)
    if (fcntl(fd, F_SETPIPE_SZ, bytes) >= 0) return;
}

// Waits until fd is ready for events; false when poll itself fails.
bool waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// The handles are allocated once and never freed, so an exit() from any
// thread never races a destructor.
FileHandle& FileHandle::fileHandleWithStandardInput() {
  static FileHandle* handle = new FileHandle(STDIN_FILENO);
  return *handle;
}

FileHandle& FileHandle::fileHandleWithStandardOutput() {
  static FileHandle* handle = [] {
    growPipe(STDOUT_FILENO);
    return new FileHandle(STDOUT_FILENO);
  }();
  return *handle;
}

FileHandle& FileHandle::fileHandleWithStandardError() {
  static FileHandle* handle = new FileHandle(STDERR_FILENO);
  return *handle;
}

Data FileHandle::availableData() {
  // One blocking read of up to 64 KiB: whatever is there now, not a full
  // buffer.
  Data data(kReadChunk);
  for (;;) {
    ssize_t n = ::read(fd_, data.data(), data.size());
    if (n >= 0) {
      data.resize(static_cast<size_t>(n));
      return data;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd_, POLLIN)) {
      continue;
    }
    // A watcher that saw a persistent error would otherwise spin, so an error
    // counts as the end.
    return {};
  }
}

void FileHandle::writeData(std::string_view text) {
  (void)write(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

int FileHandle::write(std::span<const uint8_t> contents) {
  // The first call writes the whole buffer, so a short line reaches the
  // descriptor in one piece.
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd_, contents.data() + done, contents.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (waitReady(fd_, POLLOUT)) continue;
    }
    return errno;
  }
  return 0;
}

void Thread::sleepForTimeInterval(double seconds) {
  // Also false for NaN.
  if (!(seconds > 0)) return;
  // About 31,000 years: longer intervals (and infinity) are clamped.
  constexpr double kLongest = 1e12;
  if (seconds > kLongest) seconds = kLongest;
  double whole = std::floor(seconds);
  timespec left;
  left.tv_sec = static_cast<time_t>(whole);
  left.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (left.tv_nsec >= 1000000000L) left.tv_nsec = 999999999L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
