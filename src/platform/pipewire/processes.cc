// SPDX-License-Identifier: MIT
// Process identity: the PID table, verified PIDs and the /proc reads.
#include "platform/pipewire/processes.h"

#include "platform/pipewire/graph_rules.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace pwb {

// exit() can come from any thread while the loop thread still runs.
static_assert(std::is_trivially_destructible_v<std::mutex>);

namespace {

std::atomic<uint32_t> nextObjectID{2};

// Kept for the life of the process so that an object stays the same across
// reconnections. A leaf lock.
struct ProcessTable {
  std::mutex lock;
  std::map<int32_t, AudioObjectID> byPid;
  std::map<AudioObjectID, int32_t> byObject;
};
ProcessTable& processTable() {
  static ProcessTable* table = new ProcessTable;  // leaked on purpose
  return *table;
}

std::optional<int32_t> parsePid(const std::string* text) {
  std::optional<int32_t> pid = parseNumber<int32_t>(text);
  if (pid && *pid <= 0) return std::nullopt;
  return pid;
}

std::optional<int32_t> ownVerifiedPid(const Global& client) {
  return client.ownPidRead ? client.ownPid : readOwnPid(client);
}

// The server counts PIDs in a namespace that holds ours (we run in a
// sandbox of our own PID namespace, the server outside it).
std::atomic<bool> serverCountsElsewhere{false};

}  // namespace

void noteServerPidNamespace(bool ours) { serverCountsElsewhere.store(!ours); }
bool serverPidsOurs() { return !serverCountsElsewhere.load(); }

std::optional<int32_t> readOwnPid(const Global& client) {
  if (serverCountsElsewhere.load()) return std::nullopt;
  std::optional<int32_t> verified = parsePid(client.prop(PW_KEY_SEC_PID));
  if (verified && runsPipeWire(*verified)) return std::nullopt;
  return verified;
}

AudioObjectID allocateObjectID() {
  AudioObjectID id;
  do {
    id = nextObjectID.fetch_add(1);
  } while (id == kAudioObjectUnknown || id == kAudioObjectSystemObject);
  return id;
}

AudioObjectID noteProcess(int32_t pid) {
  ProcessTable& table = processTable();
  std::lock_guard<std::mutex> hold(table.lock);
  auto it = table.byPid.find(pid);
  if (it != table.byPid.end()) return it->second;
  AudioObjectID object = allocateObjectID();
  table.byPid[pid] = object;
  table.byObject[object] = pid;
  return object;
}

std::optional<int32_t> processPid(AudioObjectID object) {
  ProcessTable& table = processTable();
  std::lock_guard<std::mutex> hold(table.lock);
  auto it = table.byObject.find(object);
  if (it == table.byObject.end()) return std::nullopt;
  return it->second;
}

bool runsPipeWire(int32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/exe", int(pid));
  char target[PATH_MAX];
  ssize_t length = readlink(path, target, sizeof target);
  if (length <= 0 || size_t(length) >= sizeof target) return false;
  std::string_view binary(target, size_t(length));
  // A binary replaced by an upgrade while it runs.
  constexpr std::string_view kDeleted = " (deleted)";
  if (binary.size() > kDeleted.size() && binary.substr(binary.size() - kDeleted.size()) == kDeleted)
    binary.remove_suffix(kDeleted.size());
  binary = binary.substr(binary.rfind('/') + 1);
  return binary == "pipewire" || binary == "pipewire-pulse";
}

namespace {

// A chain of parents longer than this is a loop of PIDs reused while we read.
constexpr int kDeepestTree = 4096;

struct Stat {
  char state;
  int32_t parent;
};

// The state and parent of pid from /proc/pid/stat.
std::optional<Stat> readStat(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
  // Read by hand, not through stdio: a walk up a tree reads many of these.
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold anything, so the state
  // follows its last ')'.
  char line[512];
  ssize_t length;
  do {
    length = read(fd, line, sizeof line - 1);
  } while (length < 0 && errno == EINTR);
  close(fd);
  if (length <= 0) return std::nullopt;
  line[length] = '\0';
  const char* paren = std::strrchr(line, ')');
  if (paren == nullptr || paren[1] != ' ' || paren[2] == '\0') return std::nullopt;
  Stat stat{paren[2], -1};
  int parent = 0;
  if (std::sscanf(paren + 3, " %d", &parent) == 1 && parent >= 0) stat.parent = parent;
  return stat;
}

}  // namespace

bool isLiveProcess(int32_t pid) {
  std::optional<Stat> stat = readStat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

bool descendsFrom(int32_t pid, int32_t ancestor) {
  if (pid <= 0 || ancestor <= 0 || pid == ancestor) return false;
  for (int depth = 0; depth < kDeepestTree && pid > 1; ++depth) {
    std::optional<Stat> stat = readStat(pid);
    const int32_t parent = stat ? stat->parent : -1;
    if (parent < 0) return false;
    if (parent == ancestor) return true;
    pid = parent;
  }
  return false;
}

bool leavesOutItsTree(int32_t pid) {
  // PID 1 holds every process, also when it is our parent.
  return pid > 1 && !descendsFrom(int32_t(getppid()), pid);
}

std::optional<int32_t> clientPid(const Global& client) {
  if (auto own = ownVerifiedPid(client)) return own;
  if (auto claimed = parsePid(client.prop(PW_KEY_APP_PROCESS_ID))) return claimed;
  if (serverCountsElsewhere.load()) return std::nullopt;
  return parsePid(client.prop(PW_KEY_SEC_PID));
}

namespace {

// The PIDs of /proc/pid/status's NSpid line: ours first, then one for each
// PID namespace below ours that pid lives in; empty when unreadable.
std::vector<int32_t> namespacePids(int32_t pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
  std::vector<int32_t> pids;
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return pids;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::strncmp(line, "NSpid:", 6) != 0) continue;
    const char* at = line + 6;
    for (char* end = nullptr;; at = end) {
      long value = std::strtol(at, &end, 10);
      if (end == at) break;
      pids.push_back(int32_t(value));
    }
    break;
  }
  std::fclose(file);
  return pids;
}

// The file name of the program pid runs, if it can be read.
std::optional<std::string> programOf(int32_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/exe", int(pid));
  char target[PATH_MAX];
  ssize_t length = readlink(path, target, sizeof target);
  if (length <= 0 || size_t(length) >= sizeof target) return std::nullopt;
  std::string binary(target, size_t(length));
  return binary.substr(binary.rfind('/') + 1);
}

// The Flatpak application pid runs in: the name in its sandbox's
// /.flatpak-info, as pipewire-pulse reads it for the client's portal app id.
std::optional<std::string> flatpakAppOf(int32_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/root/.flatpak-info", int(pid));
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return std::nullopt;
  std::optional<std::string> app;
  bool application = false;
  char line[512];
  while (!app && std::fgets(line, sizeof line, file) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty() && text[0] == '[') application = text == "[Application]";
    else if (application && text.rfind("name=", 0) == 0) app = text.substr(5);
  }
  std::fclose(file);
  return app;
}

}  // namespace

namespace {

// The parents of pid up to PID 1, as far as they can be read.
void readAncestors(GraphSnapshot* s, int32_t pid) {
  for (int depth = 0; depth < kDeepestTree && pid > 1; ++depth) {
    ProcessFacts& facts = s->processes[pid];
    if (facts.parent < 0) {
      std::optional<Stat> stat = readStat(pid);
      if (!stat || stat->parent < 0) return;
      facts.parent = stat->parent;
    }
    pid = facts.parent;
  }
}

}  // namespace

void readProcessFacts(GraphSnapshot* s, const Global& g, bool* sandboxesRead) {
  const Global* client = g.type == PW_TYPE_INTERFACE_Client ? &g : nullptr;
  if (std::optional<uint32_t> clientId = parseId(g.prop(PW_KEY_CLIENT_ID)))
    if (const Global* its = s->find(*clientId); its && its->type == PW_TYPE_INTERFACE_Client)
      client = its;
  // A client whose info has not come yet: what runs its verified PID.
  if (client && !client->ownPidRead && s->serverPidsOurs)
    if (std::optional<int32_t> verified = parsePid(client->prop(PW_KEY_SEC_PID)))
      s->processes[*verified].runsPipeWire = runsPipeWire(*verified);
  const bool trees = std::any_of(s->taps.begin(), s->taps.end(),
                                 [](const TapRule& tap) { return !tap.treeRoots.empty(); });
  std::optional<int32_t> pid =
      g.type == PW_TYPE_INTERFACE_Client ? clientPidOf(*s, g) : nodePidOf(*s, g);
  if (!pid) return;
  if (trees) readAncestors(s, *pid);
  // Only a bridge's clients claim a PID of a sandbox's.
  if (client == nullptr || ownPidOf(*s, *client) || !s->serverPidsOurs) return;
  std::optional<int32_t> claimed = parsePid(g.prop(PW_KEY_APP_PROCESS_ID));
  if (!claimed) claimed = parsePid(client->prop(PW_KEY_APP_PROCESS_ID));
  if (!claimed) return;
  if (!*sandboxesRead) {
    *sandboxesRead = true;
    if (DIR* proc = opendir("/proc")) {
      while (const dirent* entry = readdir(proc)) {
        std::string name = entry->d_name;
        std::optional<int32_t> outer = parsePid(&name);
        if (!outer) continue;
        std::vector<int32_t> pids = namespacePids(*outer);
        if (pids.size() >= 2) s->processes[*outer].nspid = std::move(pids);
      }
      closedir(proc);
    }
  }
  for (auto& [outer, facts] : s->processes) {
    if (facts.nspid.size() < 2 || facts.nspid.back() != *claimed) continue;
    if (!facts.program) facts.program = programOf(outer);
    if (!facts.flatpak) facts.flatpak = flatpakAppOf(outer);
    if (trees) readAncestors(s, outer);
  }
}

std::optional<int32_t> nodePid(const Globals& globals, const Global& node) {
  const Global* client = nullptr;
  if (std::optional<uint32_t> clientId = parseId(node.prop(PW_KEY_CLIENT_ID))) {
    auto it = globals.find(*clientId);
    if (it != globals.end() && it->second.type == PW_TYPE_INTERFACE_Client) client = &it->second;
  }
  if (client) {
    if (auto own = ownVerifiedPid(*client)) return own;
  }
  // A bridge's stream names the process it plays for; so does a node whose
  // client is unknown.
  if (auto claimed = parsePid(node.prop(PW_KEY_APP_PROCESS_ID))) return claimed;
  if (client) return clientPid(*client);
  return std::nullopt;
}

}  // namespace pwb
