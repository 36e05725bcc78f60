// SPDX-License-Identifier: MIT
// A process's bundle identifier, as close as Linux comes to one: the
// Flatpak app id of a sandboxed process, else the application id a client
// states where it looks like one, else the program's name as it was started
// (argv[0], not the binary a symlink leads to: parecord, not pacat).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pwb {

// What is known of a process from /proc and from its PipeWire clients.
struct BundleFacts {
  std::string flatpakInfo;                  // /proc/PID/root/.flatpak-info
  std::string cmdline;                      // /proc/PID/cmdline
  std::string portalAppId;                  // pipewire.access.portal.app_id
  std::vector<std::string> applicationIds;  // application.id of its clients
  std::string clientBinary;                 // application.process.binary
};

std::string chooseBundle(const BundleFacts& facts);

// The name= of the [Application] group of a .flatpak-info; empty if none.
std::string flatpakAppId(std::string_view info);

// Reverse-DNS, as D-Bus names and Flatpak ids are: two or more elements
// joined by dots, each of ASCII letters, digits, '_' and '-', none starting
// with a digit; at most 255 characters.
bool looksLikeApplicationId(std::string_view id);

// The file name of argv[0] in a /proc/PID/cmdline: a path's last part,
// without the '-' a login shell's name starts with. A program that rewrote
// its command line as one string (setproctitle) is cut at its first space.
std::string programName(std::string_view cmdline);

// Fills the facts /proc holds of pid (left empty where it cannot be read).
void readProcFacts(int32_t pid, BundleFacts& facts);

// The kernel's name of pid (/proc/PID/comm); empty where it cannot be read.
std::string processComm(int32_t pid);

}  // namespace pwb
