#include "platform/pipewire/process_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace pwb {
namespace {

// A chain longer than this is a loop of PIDs reused while we read.
constexpr int kDeepestTree = 4096;

// The parent of pid from /proc/pid/stat, whose second field (the command
// name, in parentheses) may itself hold spaces and parentheses.
std::optional<int32_t> parentOf(int32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[512];
  ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return std::nullopt;
  text[length] = '\0';
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return std::nullopt;
  // ") S PPID ..."
  char state = 0;
  int parent = 0;
  if (std::sscanf(close + 1, " %c %d", &state, &parent) != 2 || parent < 0) return std::nullopt;
  return parent;
}

}  // namespace

bool descendsFrom(int32_t pid, int32_t ancestor) {
  if (pid <= 0 || ancestor <= 0 || pid == ancestor) return false;
  for (int depth = 0; depth < kDeepestTree && pid > 1; ++depth) {
    std::optional<int32_t> parent = parentOf(pid);
    if (!parent) return false;
    if (*parent == ancestor) return true;
    pid = *parent;
  }
  return false;
}

bool leavesOutItsTree(int32_t pid) {
  // PID 1 holds every process, also when it is our parent.
  return pid > 1 && !descendsFrom(int32_t(getppid()), pid);
}

}  // namespace pwb
