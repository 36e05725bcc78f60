// SPDX-License-Identifier: MIT
// A host in a sandbox of its own PID namespace (bubblewrap's --unshare-pid,
// as Flatpak runs applications) has its own sound left out, native and
// PulseAudio players alike, in both set-ups a host may use: the tool outside
// the sandbox given the host's PID as the system outside sees it or the
// launcher's, and the tool inside beside the host given the PID the host has
// there. A sandbox that cannot reach the server gets the set-up failure.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pipewire/harness.h"
#include "pipewire/listening.h"

namespace {

using test::amplitude;
using test::kPresent;
using test::Stereo;

// A process's parent, from /proc/pid/stat; -1 when unreadable.
long parentOf(long pid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* stat = std::fopen(path, "re");
  if (stat == nullptr) return -1;
  char text[512] = {};
  size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  text[n] = '\0';
  const char* paren = std::strrchr(text, ')');
  char state = 0;
  long parent = -1;
  if (paren == nullptr || std::sscanf(paren + 1, " %c %ld", &state, &parent) != 2) return -1;
  return parent;
}

// The PID we know the process by that has inner as its PID in a namespace
// below ours and descends from ancestor; -1 when there is none.
pid_t outerPidOf(pid_t inner, pid_t ancestor) {
  DIR* proc = opendir("/proc");
  pid_t found = -1;
  while (const dirent* entry = proc ? readdir(proc) : nullptr) {
    long pid = std::atol(entry->d_name);
    if (pid <= 0 || found > 0) continue;
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) continue;
    char line[256];
    std::vector<long> pids;
    while (std::fgets(line, sizeof line, file) != nullptr) {
      if (std::strncmp(line, "NSpid:", 6) != 0) continue;
      char* at = line + 6;
      for (char* end = nullptr;; at = end) {
        long value = std::strtol(at, &end, 10);
        if (end == at) break;
        pids.push_back(value);
      }
    }
    std::fclose(file);
    if (pids.size() < 2 || pids.back() != inner) continue;
    for (long up = pid; up > 1; up = parentOf(up))
      if (up == ancestor) found = pid_t(pid);
  }
  if (proc) closedir(proc);
  return found;
}

class SandboxTest : public test::ListeningTest {
 protected:
  void SetUp() override { useServer(test::kDesktopServer); }

  // bubblewrap in a PID namespace of its own running script with sh:
  // with everything else shared, or shaped as Flatpak runs an application
  // (its own root of the system's /usr and /etc, the runtime directory with
  // the servers' sockets, the tones and the tool, and /.flatpak-info naming
  // the application, which pipewire-pulse marks its clients by).
  std::vector<std::string> sandbox(const std::string& script, bool flatpak,
                                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"bwrap", "--unshare-pid", "--die-with-parent"};
    if (!flatpak) {
      argv.insert(argv.end(), {"--dev-bind", "/", "/", "--proc", "/proc"});
    } else {
      const std::string info = temp_.path() + "/flatpak-info";
      if (FILE* file = std::fopen(info.c_str(), "w")) {
        std::fputs("[Application]\nname=org.example.Host\n", file);
        std::fclose(file);
      }
      std::string tool = VEPAUDIO_PATH;
      tool = tool.substr(0, tool.rfind('/'));
      argv = {"sh", "-c", "exec \"$@\" 3< " + info, "sh", "bwrap", "--unshare-pid",
              "--die-with-parent", "--ro-bind", "/usr", "/usr", "--symlink", "usr/bin", "/bin",
              "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64", "--symlink",
              "usr/sbin", "/sbin", "--ro-bind", "/etc", "/etc", "--proc", "/proc", "--dev", "/dev",
              "--tmpfs", "/tmp", "--bind", runtime(), runtime(), "--ro-bind", temp_.path(),
              temp_.path(), "--ro-bind", tool, tool, "--ro-bind-data", "3", "/.flatpak-info"};
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"sh", "-c", script});
    return argv;
  }

  // The server's runtime directory, which holds its sockets.
  std::string runtime() {
    for (const std::string& entry : env_)
      if (entry.rfind("PIPEWIRE_RUNTIME_DIR=", 0) == 0) return entry.substr(21);
    ADD_FAILURE() << "no PIPEWIRE_RUNTIME_DIR";
    return "/nonexistent";
  }

  // The host's players: a native one at 440 Hz and a PulseAudio one at 660.
  std::string hostPlayers() {
    return "pw-play -P '{ node.name=host-native }' " + tone(440) + " & a=$!; " +
           "paplay --property=node.name=host-pulse " + tone(660) + " & b=$!; ";
  }

  // The host's players are not heard in the next second, the player outside
  // is.
  void expectOnlyTheOtherPlayer(test::Child& tool) {
    ASSERT_TRUE(hears(tool, {1000}));
    listen(tool, 0.5);  // links made after the first ones settle
    Stereo s = listen(tool, 1);
    SCOPED_TRACE(test::describeTones(s, {440, 660, 1000}));
    for (const auto* channel : {&s.left, &s.right}) {
      EXPECT_LT(amplitude(*channel, 440), kPresent / 10) << "the host's native player was heard";
      EXPECT_LT(amplitude(*channel, 660), kPresent / 10) << "the host's PulseAudio player was heard";
    }
  }
};

// The tool outside the sandbox, given the launcher's PID (bwrap, whose tree
// holds the host) or the host's as the system outside sees it.
TEST_F(SandboxTest, TheToolOutsideLeavesOutTheSandboxedHost) {
  auto other = play("tone-1000", tone(1000));
  for (bool flatpak : {false, true}) {
    for (bool launcher : {true, false}) {
      SCOPED_TRACE(std::string(flatpak ? "shaped as Flatpak, " : "") +
                   (launcher ? "given the launcher's PID" : "given the host's PID seen outside"));
      test::ScopedChild host(sandbox(hostPlayers() + "echo $$; wait", flatpak), env_);
      std::string inner = test::readLine(host->out, 10);
      ASSERT_FALSE(inner.empty()) << test::readAll(host->err, 1);
      waitForPorts("host-native");
      waitForPorts("host-pulse");
      pid_t excluded = host->pid;
      if (!launcher) excluded = outerPidOf(pid_t(std::atoi(inner.c_str())), host->pid);
      ASSERT_GT(excluded, 0);
      auto tool = capture(excluded);
      ASSERT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");
      expectOnlyTheOtherPlayer(**tool);
      EXPECT_EQ(test::describe(tool->stop()), "exited 0");
    }
  }
}

// The tool inside the sandbox beside the host, given the host's own PID
// there, as a host that ships the tool passes getpid(); then a sandbox that
// hides the server's socket, where the tool fails as it does with no server.
TEST_F(SandboxTest, TheToolInsideLeavesOutItsHost) {
  auto other = play("tone-1000", tone(1000));
  for (bool flatpak : {false, true}) {
    SCOPED_TRACE(flatpak ? "shaped as Flatpak" : "sharing everything else");
    test::ScopedChild host(
        sandbox(hostPlayers() + VEPAUDIO_PATH + " tap $$; s=$?; kill $a $b; exit $s", flatpak),
        env_, test::Input::Pipe);
    ASSERT_EQ(test::readLine(host->err, 10), "ready 48000 Hz\n");
    waitForPorts("host-native");
    waitForPorts("host-pulse");
    expectOnlyTheOtherPlayer(*host);
    close(host->in);
    host->in = -1;
    EXPECT_EQ(test::describe(host.stop(0)), "exited 0");
  }
  test::ScopedChild hidden(
      sandbox(std::string(VEPAUDIO_PATH) + " tap $$", false, {"--tmpfs", runtime()}), env_,
      test::Input::Pipe);
  std::string said = test::readLine(hidden->err, 15);
  EXPECT_EQ(said.rfind("vepaudio: couldn't create the process tap", 0), 0u) << said;
  EXPECT_EQ(test::readAll(hidden->out, 1), "");
  EXPECT_EQ(test::describe(hidden.stop(0)), "exited 2");
}

}  // namespace
