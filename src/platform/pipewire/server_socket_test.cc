// SPDX-License-Identifier: MIT
#include "platform/pipewire/server_socket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Listening sockets in a directory of their own, by name.
class Sockets {
 public:
  Sockets() {
    char pattern[] = "/tmp/vep-sockets-XXXXXX";
    dir_ = mkdtemp(pattern) ? pattern : "";
  }
  ~Sockets() {
    for (const auto& [name, fd] : listening_) stop(name);
    rmdir(dir_.c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void listen(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path(name).copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    listening_[name] = fd;
  }
  void stop(const std::string& name) {
    close(listening_[name]);
    unlink(path(name).c_str());
  }

 private:
  std::string dir_;
  std::map<std::string, int> listening_;
};

// The server found first stays the only one: one that goes away is not
// replaced by another that listens further down the list (a system-wide
// server while the user's restarts), and one that comes up ahead of it later
// is not taken either.
TEST(ServerSocket, StaysWithTheServerThatAnsweredFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> before, after;  // listening at the first and the second look
    std::string first, second;               // what each look connects to, "" for none
  };
  const std::vector<Case> cases = {
      {"the user's goes, a system-wide one listens", {"user", "system"}, {"system"}, "user", ""},
      {"the user's comes back", {"user"}, {"user"}, "user", "user"},
      {"found further down, then one ahead of it", {"system"}, {"user", "system"}, "system",
       "system"},
      {"none at first", {}, {"system"}, "", "system"},
  };
  for (const Case& c : cases) {
    Sockets sockets;
    const std::vector<std::string> paths = {sockets.path("user"), sockets.path("system")};
    std::string chosen;
    auto look = [&]() -> std::string {
      int fd = pwb::openServerSocketAmong(paths, &chosen);
      if (fd < 0) return "";
      close(fd);
      return chosen.substr(chosen.rfind('/') + 1);
    };
    for (const std::string& name : c.before) sockets.listen(name);
    EXPECT_EQ(look(), c.first) << c.name;
    for (const std::string& name : c.before) sockets.stop(name);
    for (const std::string& name : c.after) sockets.listen(name);
    EXPECT_EQ(look(), c.second) << c.name;
  }
}

}  // namespace
