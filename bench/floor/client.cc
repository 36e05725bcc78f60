// SPDX-License-Identifier: MIT
// For bench/vs-pw-record --floor: a PipeWire client with the capture's
// ports that does none of the capture's work: a private node of float ports
// at the capture's positions, processed on the data thread, in the cycles
// the graph runs (it asks for none, as the capture does). Each cycle it only
// takes its buffers, and it wakes a second thread, which does nothing, as
// often as the capture wakes its capture queue (at once for the first
// cycle, then once 25 ms of cycles wait). What it
// costs is what PipeWire charges any client of that shape; the script links
// its ports as ours are linked.
//
//   vep_bench_floor [--channels N] [--filter] [--one-thread] [--write]
//
// N: the last N of the capture's positions, in the capture's order (15,
// all of them, by default; 3 are the clock's and the whole mix's). Prints
// "ready NAME" once the stream is up; ends when its standard input closes.
//
// The ports are a stream's (planar floats through the audio converter, as
// the capture was first built) or, with --filter, a pw_filter's (one 32-bit
// float mono port per position, each port's buffer taken as it is, as the
// capture is now), async as the capture's node is.
//
// With --one-thread the filter asks for no real-time processing: PipeWire
// 1.x then runs its node on the client's main loop, not processed on a data
// thread, and the graph does not wait for it (node.async), as it runs
// pw-record's; nothing else is woken. On 0.3.65 the node stays on the data
// thread and its process is handed to the main loop. What it costs is the
// floor of a capture that takes, converts and writes each cycle in one
// thread. With --write it does that too: after the ready line, the whole
// mix's two ports as 16-bit stereo on standard output, each cycle.
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/pod/builder.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The capture's inputs in its order: the players', the spares, the clock's
// and the whole mix's.
constexpr spa_audio_channel kAll[] = {
    SPA_AUDIO_CHANNEL_FL,  SPA_AUDIO_CHANNEL_FR,  SPA_AUDIO_CHANNEL_FC,  SPA_AUDIO_CHANNEL_LFE,
    SPA_AUDIO_CHANNEL_SL,  SPA_AUDIO_CHANNEL_SR,  SPA_AUDIO_CHANNEL_RL,  SPA_AUDIO_CHANNEL_RR,
    SPA_AUDIO_CHANNEL_TFL, SPA_AUDIO_CHANNEL_TFR, SPA_AUDIO_CHANNEL_TRL, SPA_AUDIO_CHANNEL_TRR,
    SPA_AUDIO_CHANNEL_BC,  SPA_AUDIO_CHANNEL_BLC, SPA_AUDIO_CHANNEL_BRC};
constexpr uint32_t kAllCount = sizeof kAll / sizeof kAll[0];
constexpr uint32_t kRate = 48000;

constexpr int64_t kWakeNs = 25'000'000;

struct Floor {
  pw_stream* stream = nullptr;
  pw_filter* filter = nullptr;
  void* ports[kAllCount] = {};
  uint32_t portCount = 0;
  spa_hook listener{};
  int wake = -1;
  bool up = false;
  bool cycled = false;
  int64_t waitingNs = 0;  // of the cycles since the last wake
  bool oneThread = false;
  // --write: the whole mix's two ports as 16-bit stereo on standard output
  // each cycle, in the thread that takes them.
  bool write = false;
  int16_t out[2 * 8192] = {};
};

void writeMix(Floor* f, uint32_t frames) {
  if (!f->write || f->portCount < 2) return;
  const auto* left =
      static_cast<const float*>(pw_filter_get_dsp_buffer(f->ports[f->portCount - 2], frames));
  const auto* right =
      static_cast<const float*>(pw_filter_get_dsp_buffer(f->ports[f->portCount - 1], frames));
  if (frames == 0 || frames > 8192) return;
  auto s16 = [](const float* in, uint32_t i) {
    if (in == nullptr) return int16_t(0);
    float v = in[i] * 32767.0f;
    return int16_t(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
  };
  for (uint32_t i = 0; i < frames; ++i) {
    f->out[2 * i] = s16(left, i);
    f->out[2 * i + 1] = s16(right, i);
  }
  // A reader gone (the script closes its end before the end): no more.
  if (::write(STDOUT_FILENO, f->out, frames * 2 * sizeof(int16_t)) < 0) f->write = false;
}

void wakeEvery(Floor* f) {
  if (f->oneThread) return;
  if (f->cycled && f->waitingNs < kWakeNs) return;
  f->cycled = true;
  f->waitingNs = 0;
  const uint64_t one = 1;
  (void)!write(f->wake, &one, sizeof one);
}

void onProcess(void* data) {
  auto* f = static_cast<Floor*>(data);
  if (pw_buffer* buffer = pw_stream_dequeue_buffer(f->stream)) {
    const spa_data& d = buffer->buffer->datas[0];
    if (d.chunk != nullptr)
      f->waitingNs += int64_t(d.chunk->size / sizeof(float)) * 1'000'000'000 / kRate;
    pw_stream_queue_buffer(f->stream, buffer);
  }
  wakeEvery(f);
}

void onFilterProcess(void* data, spa_io_position* position) {
  auto* f = static_cast<Floor*>(data);
  uint32_t frames = position != nullptr ? uint32_t(position->clock.duration) : 0;
  const uint32_t taken = f->write && f->portCount >= 2 ? f->portCount - 2 : f->portCount;
  for (uint32_t k = 0; k < taken; ++k) (void)pw_filter_get_dsp_buffer(f->ports[k], frames);
  writeMix(f, frames);
  if (frames > 0 && position->clock.rate.denom != 0)
    f->waitingNs += int64_t(frames) * 1'000'000'000 / position->clock.rate.denom;
  wakeEvery(f);
}

// The ready line, once the node is up.
void announce(Floor* f, bool up) {
  if (f->up || !up) return;
  f->up = true;
  std::printf("ready floor-client\n");
  std::fflush(stdout);
}

void onFilterStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*) {
  announce(static_cast<Floor*>(data),
           state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING);
}

void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
  announce(static_cast<Floor*>(data),
           state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING);
}

int connectStream(Floor& f, pw_loop* loop, pw_properties* props,
                  const spa_audio_channel* positions, uint32_t channels) {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = onStateChanged;
    e.process = onProcess;
    return e;
  }();
  f.stream = pw_stream_new_simple(loop, "floor-client", props, &events, &f);
  uint8_t pod[1024];
  spa_pod_builder builder;
  spa_pod_builder_init(&builder, pod, sizeof pod);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32P;
  info.rate = kRate;
  info.channels = channels;
  for (uint32_t k = 0; k < channels; ++k) info.position[k] = positions[k];
  const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  return pw_stream_connect(
      f.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
      pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
}

int connectFilter(Floor& f, pw_loop* loop, pw_properties* props,
                  const spa_audio_channel* positions, uint32_t channels) {
  static const pw_filter_events events = [] {
    pw_filter_events e{};
    e.version = PW_VERSION_FILTER_EVENTS;
    e.state_changed = onFilterStateChanged;
    e.process = onFilterProcess;
    return e;
  }();
  // Async as the capture's node is (PipeWire 1.x): nothing waits for it.
  pw_properties_set(props, "node.async", "true");
  f.filter = pw_filter_new_simple(loop, "floor-client", props, &events, &f);
  for (uint32_t k = 0; k < channels; ++k) {
    const char* name = spa_debug_type_find_short_name(spa_type_audio_channel, positions[k]);
    f.ports[f.portCount++] = pw_filter_add_port(
        f.filter, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
        pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME,
                          (std::string("input_") + name).c_str(), PW_KEY_AUDIO_CHANNEL, name,
                          nullptr),
        nullptr, 0);
  }
  return pw_filter_connect(f.filter, f.oneThread ? PW_FILTER_FLAG_NONE : PW_FILTER_FLAG_RT_PROCESS,
                           nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t channels = kAllCount;
  bool filter = false;
  bool oneThread = false;
  bool write = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--channels") == 0 && i + 1 < argc) {
      channels = uint32_t(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--filter") == 0) {
      filter = true;
    } else if (std::strcmp(argv[i], "--one-thread") == 0) {
      filter = true;
      oneThread = true;
    } else if (std::strcmp(argv[i], "--write") == 0) {
      write = true;
    } else {
      std::fprintf(stderr, "usage: vep_bench_floor [--channels N] [--filter] [--one-thread] [--write]\n");
      return 2;
    }
  }
  if (channels < 1 || channels > kAllCount) {
    std::fprintf(stderr, "--channels: give 1 to %u\n", kAllCount);
    return 2;
  }
  // Fewer keep the last ones: the last three are the clock's and the whole
  // mix's, the ones linked.
  const spa_audio_channel* positions = kAll + (kAllCount - channels);

  signal(SIGPIPE, SIG_IGN);
  pw_init(&argc, &argv);
  Floor f;
  f.oneThread = oneThread;
  f.write = write && filter;
  f.wake = eventfd(0, EFD_CLOEXEC);
  if (f.wake < 0) return 1;
  std::thread([fd = f.wake] {
    pthread_setname_np(pthread_self(), "floor-wake");
    uint64_t count;
    while (read(fd, &count, sizeof count) == sizeof count) {
    }
  }).detach();

  pw_thread_loop* loop = pw_thread_loop_new("floor-loop", nullptr);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_CLASS,
      "Private/Capture/Audio", PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT, "true",
      PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_NAME, "floor-client", "adapter.auto-port-config",
      "{ mode = dsp monitor = false position = preserve }", nullptr);
  pw_thread_loop_lock(loop);
  pw_thread_loop_start(loop);
  pw_loop* inner = pw_thread_loop_get_loop(loop);
  int result = filter ? connectFilter(f, inner, props, positions, channels)
                      : connectStream(f, inner, props, positions, channels);
  pw_thread_loop_unlock(loop);
  if (result < 0) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(-result));
    return 1;
  }

  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  pw_thread_loop_lock(loop);
  if (f.filter) pw_filter_destroy(f.filter);
  if (f.stream) pw_stream_destroy(f.stream);
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  pw_thread_loop_destroy(loop);
  pw_deinit();
  return 0;
}
