// SPDX-License-Identifier: MIT
// A PipeWire client of the test process's own, on the private server.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

class OwnClient {
 public:
  // Connects to the server env names, stating application.name name.
  OwnClient(const std::vector<std::string>& env, const char* name);
  ~OwnClient();
  OwnClient(const OwnClient&) = delete;
  OwnClient& operator=(const OwnClient&) = delete;

  bool connected() const { return core_ != nullptr; }

  // Asks the server to remove global id and, in the same breath, makes
  // count nodes of its own in the server (null sinks of no device's class,
  // a node and a port each), which the server numbers with the ids it
  // freed last. True once the server has done both.
  bool removeAndTakeIds(uint32_t id, int count);

 private:
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  std::vector<pw_proxy*> made_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test
