/*
 * Turns frequencies into sox WAV files, plays them through pw-play, and measures how strong each
 * frequency is in PCM read back. Raw bytes go through decode() into two channels, on which
 * amplitude() then runs once per channel and frequency. Commands run to their end pass through
 * spawnCommand() and stopChild(), while play() hands its running player to the caller.
 */
#include "pipewire/tones.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace test {

Stereo decode(const std::string& pcm) {
  Stereo s;
  // A partial frame at the end is dropped: 10 bytes give two frames. Samples are scaled to -1.0 up
  // to just under 1.0.
  for (size_t at = 0; at + kBytesPerFrame <= pcm.size(); at += kBytesPerFrame) {
    int16_t l, r;
    std::memcpy(&l, pcm.data() + at, 2);
    std::memcpy(&r, pcm.data() + at + 2, 2);
    s.left.push_back(l / 32768.0);
    s.right.push_back(r / 32768.0);
  }
  return s;
}

double amplitude(const std::vector<double>& x, double f) {
  double k = 2 * std::cos(2 * M_PI * f / kOutputRate);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // This is the squared magnitude at f. A sine of amplitude A over N samples has a magnitude near
  // A * N / 2, hence the factor 2 / N below. Rounding can leave a tiny negative power, which sqrt
  // would turn into NaN.
  double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return x.empty() ? 0 : 2 * std::sqrt(std::max(power, 0.0)) / double(x.size());
}

std::string describeTones(const Stereo& s, const std::vector<double>& frequencies) {
  std::string text;
  for (double f : frequencies)
    text += std::to_string(int(f)) + " Hz: " + std::to_string(amplitude(s.left, f)) + " / " +
            std::to_string(amplitude(s.right, f)) + "  ";
  return text;
}

std::string makeTone(const std::string& dir, double frequency, const std::vector<std::string>& env,
                     int channels) {
  std::string path = dir + "/tone-" + std::to_string(int(frequency)) + "-" +
                     std::to_string(channels) + ".wav";
  Child sox = spawnCommand({"sox", "-n", "-r", "48000", "-c", std::to_string(channels), "-b", "16",
                            path, "synth", "60", "sine", std::to_string(frequency), "vol", "0.3"},
                           env);
  EXPECT_EQ(describe(stopChild(sox, 0, 30)), "exited 0");
  return path;
}

std::string outputOf(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Child child = spawnCommand(argv, env);
  // Read before stopping, since a child that fills the pipe blocks until someone drains it.
  std::string out = readAll(child.out, 10);
  stopChild(child, 0, 10);
  return out;
}

std::unique_ptr<ScopedChild> play(const std::string& name, const std::string& file,
                                  const std::vector<std::string>& env,
                                  const std::string& extraProps) {
  auto player = std::make_unique<ScopedChild>(
      std::vector<std::string>{"pw-play", "-P", "{ node.name=" + name + " " + extraProps + " }",
                               file},
      env);
  EXPECT_GT((**player).pid, 0);
  bool up = false;
  // Up to 100 tries with 0.1 s between them, plus the time each pw-link takes.
  for (int i = 0; i < 100 && !up; ++i) {
    up = outputOf({"pw-link", "-o"}, env).find(name + ":output_") != std::string::npos;
    if (!up) usleep(100000);
  }
  EXPECT_TRUE(up) << name << " never showed its ports";
  return player;
}

}  // namespace test
