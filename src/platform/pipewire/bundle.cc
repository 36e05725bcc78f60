// SPDX-License-Identifier: MIT
#include "platform/pipewire/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pwb {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Up to limit bytes of a file; empty when it cannot be read.
std::string readFile(const char* path, size_t limit) {
  std::string out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  while (out.size() < limit) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buffer, size_t(got));
  }
  close(fd);
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace

std::string flatpakAppId(std::string_view info) {
  bool inApplication = false;
  while (!info.empty()) {
    size_t end = info.find('\n');
    std::string_view line = trim(info.substr(0, end));
    info = end == std::string_view::npos ? std::string_view() : info.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inApplication = line == "[Application]";
      continue;
    }
    size_t equals = line.find('=');
    if (inApplication && equals != std::string_view::npos && trim(line.substr(0, equals)) == "name")
      return std::string(trim(line.substr(equals + 1)));
  }
  return {};
}

bool looksLikeApplicationId(std::string_view id) {
  if (id.empty() || id.size() > 255) return false;
  int elements = 0;
  while (true) {
    size_t dot = id.find('.');
    std::string_view element = id.substr(0, dot);
    if (element.empty() || (element.front() >= '0' && element.front() <= '9')) return false;
    for (char c : element) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
      if (!ok) return false;
    }
    ++elements;
    if (dot == std::string_view::npos) break;
    id.remove_prefix(dot + 1);
  }
  return elements >= 2;
}

std::string programName(std::string_view cmdline) {
  size_t nul = cmdline.find('\0');
  std::string_view argv0 = cmdline.substr(0, nul);
  // One string, maybe padded with NULs: a rewritten command line.
  bool oneString = nul == std::string_view::npos ||
                   cmdline.find_first_not_of('\0', nul) == std::string_view::npos;
  if (oneString) argv0 = argv0.substr(0, argv0.find(' '));
  argv0 = argv0.substr(argv0.rfind('/') + 1);
  if (!argv0.empty() && argv0.front() == '-') argv0.remove_prefix(1);
  return std::string(argv0);
}

std::string chooseBundle(const BundleFacts& facts) {
  if (std::string id = flatpakAppId(facts.flatpakInfo); !id.empty()) return id;
  if (!facts.portalAppId.empty()) return facts.portalAppId;
  for (const std::string& id : facts.applicationIds)
    if (looksLikeApplicationId(id)) return id;
  if (std::string name = programName(facts.cmdline); !name.empty()) return name;
  return facts.clientBinary;
}

void readProcFacts(int32_t pid, BundleFacts& facts) {
  if (pid <= 0) return;
  char path[64];
  // Through the process's own root: a sandbox's file, not ours.
  std::snprintf(path, sizeof path, "/proc/%d/root/.flatpak-info", int(pid));
  facts.flatpakInfo = readFile(path, 64 * 1024);
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", int(pid));
  facts.cmdline = readFile(path, 4096);
}

std::string processComm(int32_t pid) {
  if (pid <= 0) return {};
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
  std::string comm = readFile(path, 64);
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

}  // namespace pwb
