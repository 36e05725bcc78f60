// SPDX-License-Identifier: MIT
// A driver's clock rate is the graph's rate: what its followers' ports
// carry. A sink's format need not show it: PipeWire 1.4 keeps a timer-driven
// sink (a null sink) at the rate it was configured at and resamples for it,
// while the graph runs at another. The profiler, which every driver's cycle
// reports to (pw-top reads it), states the clock itself. It is bound only
// for the wait: while a client listens, every cycle of the graph sends it
// an event.
#include "platform/pipewire/clock_rate.h"

#include <pipewire/extensions/profiler.h>
#include <pipewire/impl-module.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

namespace pwb {
namespace {

// A driver cycles at least this often: PipeWire's largest quantum at the
// lowest rate it schedules (8192 frames at 8000 Hz) is about 1 s; the usual
// is 21 ms.
constexpr int64_t kWaitNs = 1'100'000'000;

struct Listening {
  Connection* c;
  uint32_t driver;
  std::optional<uint32_t> rate;
  spa_hook listener{};
};

// The profile of a burst of cycles: an object for each driver's cycle.
void onProfile(void* data, const spa_pod* pod) {
  auto* l = static_cast<Listening*>(data);
  if (!spa_pod_is_struct(pod)) return;
  const void* body = SPA_POD_BODY_CONST(pod);
  const uint32_t size = SPA_POD_BODY_SIZE(pod);
  for (auto* cycle = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, cycle);
       cycle = static_cast<const spa_pod*>(spa_pod_next(cycle))) {
    if (!spa_pod_is_object_type(cycle, SPA_TYPE_OBJECT_Profiler)) continue;
    // The cycle's driver is named by its block (the clock's own id is the
    // driver's to choose); the rate is its clock's.
    std::optional<uint32_t> driver, rate;
    const spa_pod_prop* prop;
    SPA_POD_OBJECT_FOREACH(reinterpret_cast<const spa_pod_object*>(cycle), prop) {
      spa_pod_parser parser;
      spa_pod_parser_pod(&parser, &prop->value);
      int32_t flags = 0, id = 0;
      const char* name = nullptr;
      int64_t nsec = 0;
      spa_fraction fraction{0, 0};
      if (prop->key == SPA_PROFILER_clock &&
          spa_pod_parser_get_struct(&parser, SPA_POD_Int(&flags), SPA_POD_Int(&id),
                                    SPA_POD_String(&name), SPA_POD_Long(&nsec),
                                    SPA_POD_Fraction(&fraction)) >= 0 &&
          fraction.denom > 0)
        rate = fraction.denom;
      if (prop->key == SPA_PROFILER_driverBlock &&
          spa_pod_parser_get_struct(&parser, SPA_POD_Int(&id)) >= 0)
        driver = uint32_t(id);
    }
    if (driver == l->driver && rate) l->rate = rate;
  }
  if (l->rate) pw_thread_loop_signal(l->c->loop, false);
}

const pw_profiler_events profilerEvents = [] {
  pw_profiler_events e{};
  e.version = PW_VERSION_PROFILER_EVENTS;
  e.profile = onProfile;
  return e;
}();

}  // namespace

std::optional<uint32_t> clockRate(Connection* c, uint32_t driver) {
  if (c == nullptr || c->broken) return std::nullopt;
  uint32_t profiler = SPA_ID_INVALID;
  for (const auto& [id, g] : c->globals)
    if (g.type == PW_TYPE_INTERFACE_Profiler) profiler = id;
  if (profiler == SPA_ID_INVALID) return std::nullopt;
  // The profiler's protocol, on our side: loaded on the first ask.
  if (!c->profilerReady) {
    if (pw_context_load_module(c->context, "libpipewire-module-profiler", nullptr, nullptr) ==
        nullptr)
      return std::nullopt;
    c->profilerReady = true;
  }
  auto* proxy = static_cast<pw_proxy*>(
      pw_registry_bind(c->registry, profiler, PW_TYPE_INTERFACE_Profiler, PW_VERSION_PROFILER, 0));
  if (proxy == nullptr) return std::nullopt;
  Listening l{c, driver, std::nullopt};
  pw_proxy_add_object_listener(proxy, &l.listener, &profilerEvents, &l);
  timespec deadline{};
  pw_thread_loop_get_time(c->loop, &deadline, kWaitNs);
  while (!l.rate && !c->broken && pw_thread_loop_timed_wait_full(c->loop, &deadline) == 0) {
  }
  spa_hook_remove(&l.listener);
  pw_proxy_destroy(proxy);
  return l.rate;
}

}  // namespace pwb
