// SPDX-License-Identifier: MIT
// By hand: libpipewire looks for the socket only inside a full client build
// (context, loop thread, modules), which is what a probe must not cost.
#include "platform/pipewire/server_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pwb {
namespace {

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return -1;
  path.copy(address.sun_path, path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // EAGAIN: the server's backlog is full, and it will take us in turn.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      errno == EAGAIN)
    return fd;
  close(fd);
  return -1;
}

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Where libpipewire would look, in its order.
std::vector<std::string> serverSocketPaths() {
  const char* remote = variable("PIPEWIRE_REMOTE");
  std::string name = remote ? remote : "pipewire-0";
  if (name[0] == '/') return {name};
  std::vector<std::string> paths;
  const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (runtime == nullptr) runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) runtime = std::getenv("USERPROFILE");
  if (runtime != nullptr) paths.push_back(std::string(runtime) + "/" + name);
  paths.push_back("/run/pipewire/" + name);
  return paths;
}

}  // namespace

int openServerSocketAmong(const std::vector<std::string>& paths, std::string* chosen) {
  if (!chosen->empty()) return connectTo(*chosen);
  for (const std::string& path : paths) {
    int fd = connectTo(path);
    if (fd < 0) continue;
    *chosen = path;
    return fd;
  }
  return -1;
}

int openServerSocket() {
  static auto* chosen = new std::string;  // leaked on purpose: exit() may come any time
  return openServerSocketAmong(serverSocketPaths(), chosen);
}

}  // namespace pwb
