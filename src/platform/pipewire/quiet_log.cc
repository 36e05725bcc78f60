// SPDX-License-Identifier: MIT
#include "platform/pipewire/quiet_log.h"

#include <pipewire/log.h>
#include <spa/support/log.h>

#include <cstdarg>

namespace pwb {
namespace {

// Gives libpipewire a log whose methods all return without looking at their arguments, with a
// level of none on top so that few messages get as far as a method.
void drop(void*, enum spa_log_level, const char*, int, const char*, const char*, ...) {}
void dropv(void*, enum spa_log_level, const char*, int, const char*, const char*, va_list) {}
void dropTopic(void*, enum spa_log_level, const struct spa_log_topic*, const char*, int,
               const char*, const char*, ...) {}
void dropTopicv(void*, enum spa_log_level, const struct spa_log_topic*, const char*, int,
                const char*, const char*, va_list) {}
// Leaves the topic as it is, so it gains no level of its own here.
void noTopic(void*, struct spa_log_topic*) {}

const spa_log_methods methods = [] {
  spa_log_methods m{};
  m.version = SPA_VERSION_LOG_METHODS;
  m.log = drop;
  m.logv = dropv;
  m.logt = dropTopic;
  m.logtv = dropTopicv;
  m.topic_init = noTopic;
  return m;
}();

// Static and trivially destructible: exit() may come from any thread while
// the library still logs.
spa_log quiet = [] {
  spa_log l{};
  l.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &methods, nullptr);
  l.level = SPA_LOG_LEVEL_NONE;
  return l;
}();

}  // namespace

// The library keeps this pointer, not a copy, so quiet has to outlive every later message.
void installQuietLog() { pw_log_set(&quiet); }

void quietLogLevel() { pw_log_set_level(SPA_LOG_LEVEL_NONE); }

}  // namespace pwb
