// SPDX-License-Identifier: MIT
// Listening to a capture against a real PipeWire server: players started as
// child processes, `vepaudio tap PID` run on them, and the captured PCM
// searched for the players' frequencies.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pipewire/harness.h"

namespace test {

constexpr double kOutputRate = 48000;
constexpr size_t kBytesPerFrame = 4;

// Tones are played at 0.3 of full scale.
constexpr double kToneLevel = 0.3;
constexpr double kPresent = 0.1;
// A tone left out must lie more than 20 dB below one that is taken.
constexpr double kApartRatio = 10;

struct Stereo {
  std::vector<double> left, right;
};

inline Stereo decode(const std::string& pcm) {
  Stereo s;
  for (size_t at = 0; at + kBytesPerFrame <= pcm.size(); at += kBytesPerFrame) {
    int16_t l, r;
    std::memcpy(&l, pcm.data() + at, 2);
    std::memcpy(&r, pcm.data() + at + 2, 2);
    s.left.push_back(l / 32768.0);
    s.right.push_back(r / 32768.0);
  }
  return s;
}

// The amplitude of frequency f in x (Goertzel), as a fraction of full scale.
inline double amplitude(const std::vector<double>& x, double f) {
  double k = 2 * std::cos(2 * M_PI * f / kOutputRate);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return x.empty() ? 0 : 2 * std::sqrt(std::max(power, 0.0)) / double(x.size());
}

inline std::string describeTones(const Stereo& s, const std::vector<double>& frequencies) {
  std::string text;
  for (double f : frequencies)
    text += std::to_string(int(f)) + " Hz: " + std::to_string(amplitude(s.left, f)) + " / " +
            std::to_string(amplitude(s.right, f)) + "  ";
  return text;
}

// x cut into tenths of a second.
inline std::vector<std::vector<double>> tenths(const std::vector<double>& x) {
  const size_t tenth = size_t(kOutputRate / 10);
  std::vector<std::vector<double>> parts;
  for (size_t at = 0; at + tenth <= x.size(); at += tenth)
    parts.emplace_back(x.begin() + long(at), x.begin() + long(at + tenth));
  return parts;
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
  return values[values.size() / 2];
}

// The level of f in x, the median of its tenths of a second. A cycle the
// graph drops on a starved machine shifts a tone's phase, which lowers its
// amplitude over a whole window but in no more than one tenth.
inline double levelByTenths(const std::vector<double>& x, double f) {
  std::vector<double> levels;
  for (const std::vector<double>& part : tenths(x)) levels.push_back(amplitude(part, f));
  return median(levels);
}

// The amplitude of f in each tenth of a second of s (left channel): where a
// window falls short, it tells a weaker tone from one missing for a while.
inline std::string describeOverTime(const Stereo& s, double f) {
  std::string text = std::to_string(int(f)) + " Hz by tenths:";
  for (const std::vector<double>& part : tenths(s.left)) {
    char level[16];
    snprintf(level, sizeof level, " %.2f", amplitude(part, f));
    text += level;
  }
  return text;
}

// The largest sample of either channel, as a fraction of full scale.
inline double loudest(const Stereo& s) {
  double peak = 0;
  for (const std::vector<double>* side : {&s.left, &s.right})
    for (double v : *side) peak = std::max(peak, std::fabs(v));
  return peak;
}

inline bool loud(const Stereo& s, double f) {
  return levelByTenths(s.left, f) > kPresent && levelByTenths(s.right, f) > kPresent;
}

// Reads a capture's standard output as it comes, so that the tool never
// waits for its reader and a position in the stream is a moment since the
// recorder started; keeps every byte, and notes after every read how far the
// stream is behind the clock. It reads a copy of the descriptor, which stays
// valid when the child's pipes are closed. It can be told to stop reading
// for a while, as a host that stalls.
class PcmRecorder {
 public:
  explicit PcmRecorder(int fd) : fd_(dup(fd)), started_(now()), thread_([this] { read(); }) {}
  PcmRecorder(const PcmRecorder&) = delete;
  PcmRecorder& operator=(const PcmRecorder&) = delete;
  ~PcmRecorder() {
    done_ = true;
    thread_.join();
    close(fd_);
  }

  double seconds() {
    std::lock_guard<std::mutex> hold(lock_);
    return double(pcm_.size() / kBytesPerFrame) / kOutputRate;
  }
  // The captured audio between two stream positions, in seconds.
  Stereo between(double from, double to) {
    std::lock_guard<std::mutex> hold(lock_);
    size_t begin = size_t(from * kOutputRate) * kBytesPerFrame;
    size_t end = std::min(pcm_.size(), size_t(to * kOutputRate) * kBytesPerFrame);
    return decode(begin < end ? pcm_.substr(begin, end - begin) : std::string());
  }
  Stereo last(double seconds) {
    double end = this->seconds();
    return between(std::max(0.0, end - seconds), end);
  }
  // Waits until the stream reaches position at (in seconds); the failure
  // says so.
  ::testing::AssertionResult reaches(double at, double limitSeconds = 10) {
    return eventually("the capture to reach " + std::to_string(at) + " s of stream",
                      limitSeconds, [&] { return seconds() >= at; });
  }

  // The stream arrives a cycle at a time and a cycle late, so what tells
  // whether it keeps time is the least lag behind the clock over a window: a
  // stream that keeps time has the same least lag at its end as at its
  // start. Over reads made between two moments, in seconds since the
  // recorder started.
  double leastLag(double from, double to) {
    std::lock_guard<std::mutex> hold(lock_);
    double least = 1e9;
    for (const Read& r : reads_)
      if (r.at >= from && r.at <= to) least = std::min(least, r.at - r.streamSeconds);
    return least;
  }
  // The waits between two reads after from that were longer than bound,
  // stalls left out, as "wait at moment" (seconds since the recorder
  // started).
  std::string gapsOver(double bound, double from) {
    std::lock_guard<std::mutex> hold(lock_);
    std::string gaps;
    for (size_t i = 1; i < reads_.size(); ++i) {
      double gap = reads_[i].at - reads_[i - 1].at;
      if (reads_[i - 1].at >= from && !reads_[i].afterStall && gap > bound)
        gaps += std::to_string(gap) + " at " + std::to_string(reads_[i].at) + "; ";
    }
    return gaps;
  }
  void stall(double seconds) { stallUntil_ = now() + seconds; }

 private:
  struct Read {
    double at;  // since the recorder started
    double streamSeconds;
    bool afterStall;
  };

  void read() {
    char buffer[65536];
    bool stalled = false;
    while (!done_) {
      if (now() < stallUntil_.load()) {
        stalled = true;
        usleep(1000);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      double at = now() - started_;
      std::lock_guard<std::mutex> hold(lock_);
      pcm_.append(buffer, size_t(n));
      reads_.push_back({at, double(pcm_.size() / kBytesPerFrame) / kOutputRate, stalled});
      stalled = false;
    }
  }

  int fd_;
  const double started_;
  std::atomic<bool> done_{false};
  std::atomic<double> stallUntil_{0};
  std::mutex lock_;
  std::string pcm_;
  std::vector<Read> reads_;
  std::thread thread_;
};

// A node as the server shows it: its state ("running", "idle", ...; empty
// when there is no such node) and the rate of its format (0 when it has
// none, as while suspended).
struct NodeState {
  std::string state;
  uint32_t rate = 0;
};

// A node's state and format rate from the text of `pw-dump NAME`.
inline NodeState nodeState(const std::string& dump) {
  NodeState node;
  size_t at = dump.find("\"state\": \"");
  if (at == std::string::npos) return node;
  at += 10;
  node.state = dump.substr(at, dump.find('"', at) - at);
  size_t format = dump.find("\"Format\": [");
  if (format == std::string::npos) return node;
  size_t end = dump.find(']', format);
  size_t rate = dump.find("\"rate\": ", format);
  if (rate < end) node.rate = uint32_t(std::strtoul(dump.c_str() + rate + 8, nullptr, 10));
  return node;
}

// The rate of driver name's clock from the text of `pw-top -b -n 2` (its
// second screen's row), if it has one.
inline std::optional<uint32_t> clockRate(const std::string& top, const std::string& name) {
  std::optional<uint32_t> rate;
  size_t at = 0;
  while (at < top.size()) {
    size_t end = top.find('\n', at);
    if (end == std::string::npos) end = top.size();
    std::vector<std::string> words;
    std::string line = top.substr(at, end - at), word;
    for (char ch : line + " ") {
      if (ch != ' ' && ch != '\t') {
        word += ch;
      } else if (!word.empty()) {
        words.push_back(word);
        word.clear();
      }
    }
    // S ID QUANT RATE ... NAME; a follower's name follows a "+".
    if (words.size() >= 5 && words.back() == name && words[words.size() - 2] != "+" &&
        words[1].find_first_not_of("0123456789") == std::string::npos)
      rate = uint32_t(std::strtoul(words[3].c_str(), nullptr, 10));
    at = end + 1;
  }
  return rate;
}

class ListeningTest : public ::testing::Test {
 protected:
  void useServer(const ServerOptions& options) {
    HeadlessServer& server = sharedServer(options);
    ASSERT_TRUE(server.running()) << server.error();
    env_ = server.environment();
  }

  std::string run(const std::vector<std::string>& argv) { return runCommand(argv, env_); }

  // The state and rate of node name, e.g. the speaker, whose rate is the
  // graph's while it drives it: its clock's as pw-top shows it where pw-top
  // can print (PipeWire 1.4 keeps a null sink's format at the rate it was
  // made with while its clock runs at another), else its format's.
  NodeState node(const std::string& name) {
    NodeState state = nodeState(run({"pw-dump", name}));
    if (std::optional<uint32_t> rate = clockRate(run({"pw-top", "-b", "-n", "2"}), name))
      state.rate = *rate;
    return state;
  }

  // Waits until node name runs at rate.
  ::testing::AssertionResult runsAt(const std::string& name, uint32_t rate) {
    NodeState last;
    ::testing::AssertionResult reached =
        eventually(name + " to run at " + std::to_string(rate) + " Hz", 10, [&] {
          last = node(name);
          return last.state == "running" && last.rate == rate;
        });
    if (!reached)
      reached << "; it is " << (last.state.empty() ? "gone" : last.state) << " at " << last.rate
              << " Hz";
    return reached;
  }

  // A sine WAV of 60 s, longer than any test here.
  std::string tone(double frequency, int channels = 2, int rate = 48000) {
    std::string path = temp_.path() + "/tone-" + std::to_string(int(frequency)) + "-" +
                       std::to_string(channels) + "-" + std::to_string(rate) + ".wav";
    if (access(path.c_str(), R_OK) == 0) return path;
    Child sox = spawnCommand({"sox", "-n", "-r", std::to_string(rate), "-c",
                              std::to_string(channels), "-b", "16", path, "synth", "60", "sine",
                              std::to_string(frequency), "vol", std::to_string(kToneLevel)},
                             env_);
    EXPECT_EQ(describe(stopChild(sox, 0, 30)), "exited 0");
    return path;
  }

  // Waits until node name shows output ports in the graph (so its process
  // has a client that the tool can find).
  void waitForPorts(const std::string& name) {
    EXPECT_TRUE(eventually(name + " to show its output ports", 10, [&] {
      return run({"pw-link", "-o"}).find(name + ":output_") != std::string::npos;
    }));
  }

  // Starts a player, with extraEnv (KEY=VALUE) in the server's environment, and
  // returns once node name has its ports.
  std::unique_ptr<ScopedChild> startPlayer(const std::string& name,
                                           const std::vector<std::string>& argv,
                                           const std::vector<std::string>& extraEnv = {}) {
    auto player = std::make_unique<ScopedChild>(argv, withVariables(env_, extraEnv));
    EXPECT_GT((**player).pid, 0);
    waitForPorts(name);
    return player;
  }

  // Plays file with pw-play as node name.
  std::unique_ptr<ScopedChild> play(const std::string& name, const std::string& file,
                                    const std::string& extraProps = "") {
    return startPlayer(
        name, {"pw-play", "-P", "{ node.name=" + name + " " + extraProps + " }", file});
  }

  std::unique_ptr<ScopedChild> capture(pid_t excluded) {
    auto tool = std::make_unique<ScopedChild>(
        std::vector<std::string>{VEPAUDIO_PATH, "tap", std::to_string(excluded)}, env_,
        Input::Pipe);
    EXPECT_GT((**tool).pid, 0);
    return tool;
  }

  // The next seconds of captured audio.
  Stereo listen(Child& tool, double seconds) {
    size_t bytes = size_t(seconds * kOutputRate) * kBytesPerFrame;
    std::string pcm = readExactly(tool.out, bytes, 10);
    EXPECT_EQ(pcm.size(), bytes) << "the tool's stderr: " << readAll(tool.err, 0.5);
    return decode(pcm);
  }

  // Listens in half seconds until heard() holds for one, at most 10 s.
  bool listenFor(Child& tool, const std::function<bool(const Stereo&)>& heard) {
    for (int i = 0; i < 20; ++i)
      if (heard(listen(tool, 0.5))) return true;
    return false;
  }

  // Listens in quarter seconds until each of frequencies is loud on both
  // channels in one, at most 10 s: the moment their players' links are in
  // place.
  ::testing::AssertionResult hears(Child& tool, const std::vector<double>& frequencies) {
    std::string wanted;
    for (double f : frequencies) wanted += (wanted.empty() ? "" : " and ") + std::to_string(int(f)) + " Hz";
    for (int i = 0; i < 40; ++i) {
      Stereo s = listen(tool, 0.25);
      if (std::all_of(frequencies.begin(), frequencies.end(), [&](double f) { return loud(s, f); }))
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "listened 10 s for " << wanted << " on both channels";
  }

  // Links as "output port -> input port", by node and port name.
  std::set<std::string> links() {
    std::set<std::string> found;
    std::string port, text = run({"pw-link", "-l"});
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line.rfind("  |-> ", 0) == 0)
        found.insert(port + " -> " + line.substr(6));
      else if (line.rfind("  |<- ", 0) == 0)
        found.insert(line.substr(6) + " -> " + port);
      else
        port = line;
    }
    return found;
  }

  std::set<std::string> linksInto(const std::string& prefix) {
    std::set<std::string> into;
    for (const std::string& link : links())
      if (link.find(" -> " + prefix) != std::string::npos)
        into.insert(link.substr(0, link.find(" -> ")));
    return into;
  }

  // The ports whose sound reaches the capture: those linked into its node,
  // and into the node in the server that mixes the players it takes one by
  // one (whose monitors are then linked into the capture's node).
  std::set<std::string> intoCapture() {
    std::set<std::string> into = linksInto("vep-capture-");
    std::erase_if(into, [](const std::string& port) {
      return port.find("-players:monitor_") != std::string::npos;
    });
    return into;
  }

  std::vector<std::string> env_;
  ScopedTempDir temp_;
};

}  // namespace test
