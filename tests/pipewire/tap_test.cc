// `vepaudio tap PID` against a real PipeWire server: tone players play to
// test-speaker, and the captured PCM is searched for their frequencies.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pipewire/harness.h"

namespace {

constexpr double kOutputRate = 48000;
constexpr size_t kBytesPerFrame = 4;

struct Stereo {
  std::vector<double> left, right;
};

Stereo decode(const std::string& pcm) {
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
double amplitude(const std::vector<double>& x, double f) {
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

// Tones are played at 0.3 of full scale.
constexpr double kPresent = 0.1;
// A tone left out must lie more than 20 dB below one that is taken.
constexpr double kApartRatio = 10;

class TapCaptureTest : public ::testing::Test {
 protected:
  void useServer(uint32_t rate) {
    test::HeadlessServer& server = test::sharedServer(rate);
    ASSERT_TRUE(server.running()) << server.error();
    env_ = server.environment();
  }

  std::string run(const std::vector<std::string>& argv) {
    test::Child child = test::spawnCommand(argv, env_);
    std::string out = test::readAll(child.out, 10);
    test::stopChild(child, 0, 10);
    return out;
  }

  // A sine WAV of 60 s, longer than any test here.
  std::string tone(double frequency, int channels = 2) {
    std::string path = temp_.path() + "/tone-" + std::to_string(int(frequency)) + "-" +
                       std::to_string(channels) + ".wav";
    test::Child sox = test::spawnCommand({"sox", "-n", "-r", "48000", "-c",
                                          std::to_string(channels), "-b", "16", path, "synth",
                                          "60", "sine", std::to_string(frequency), "vol", "0.3"},
                                         env_);
    EXPECT_EQ(test::describe(test::stopChild(sox, 0, 30)), "exited 0");
    return path;
  }

  // Plays file as node name, and returns once its ports are in the graph
  // (so its process has a client that the tool can find).
  std::unique_ptr<test::ScopedChild> play(const std::string& name, const std::string& file,
                                          const std::string& extraProps = "") {
    auto player = std::make_unique<test::ScopedChild>(
        std::vector<std::string>{"pw-play", "-P",
                                 "{ node.name=" + name + " " + extraProps + " }", file},
        env_);
    EXPECT_GT((**player).pid, 0);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = run({"pw-link", "-o"}).find(name + ":output_") != std::string::npos;
      if (!up) usleep(100000);
    }
    EXPECT_TRUE(up) << name << " never showed its ports";
    return player;
  }

  std::unique_ptr<test::ScopedChild> capture(pid_t excluded) {
    auto tool = std::make_unique<test::ScopedChild>(
        std::vector<std::string>{VEPAUDIO_PATH, "tap", std::to_string(excluded)}, env_,
        test::Input::Pipe);
    EXPECT_GT((**tool).pid, 0);
    return tool;
  }

  // The next seconds of captured audio.
  Stereo listen(test::Child& tool, double seconds) {
    size_t bytes = size_t(seconds * kOutputRate) * kBytesPerFrame;
    std::string pcm = test::readExactly(tool.out, bytes, 10);
    EXPECT_EQ(pcm.size(), bytes);
    return decode(pcm);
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
      if (line.rfind("  |-> ", 0) == 0) found.insert(port + " -> " + line.substr(6));
      else if (line.rfind("  |<- ", 0) == 0) found.insert(line.substr(6) + " -> " + port);
      else port = line;
    }
    return found;
  }

  std::set<std::string> linksInto(const std::string& prefix) {
    std::set<std::string> into;
    for (const std::string& link : links())
      if (link.find(" -> " + prefix) != std::string::npos) into.insert(link.substr(0, link.find(" -> ")));
    return into;
  }

  std::vector<std::string> env_;
  test::ScopedTempDir temp_;
};

std::string describeTones(const Stereo& s, const std::vector<double>& frequencies) {
  std::string text;
  for (double f : frequencies)
    text += std::to_string(int(f)) + " Hz: " + std::to_string(amplitude(s.left, f)) + " / " +
            std::to_string(amplitude(s.right, f)) + "  ";
  return text;
}

// One capture from start to end: the given process is left out, another is
// taken, a third that starts later is taken too, nothing is moved, and our
// node and links leave with the tool.
TEST_F(TapCaptureTest, LeavesOutTheGivenProcessAndTakesEveryOther) {
  useServer(0);
  auto excluded = play("tone-440", tone(440));
  auto taken = play("tone-1000", tone(1000));
  auto tool = capture((**excluded).pid);
  EXPECT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");

  listen(**tool, 0.25);  // links settle
  Stereo s = listen(**tool, 1);
  SCOPED_TRACE(describeTones(s, {440, 1000}));
  for (const auto* channel : {&s.left, &s.right}) {
    EXPECT_GT(amplitude(*channel, 1000), kPresent);
    EXPECT_GT(amplitude(*channel, 1000), kApartRatio * amplitude(*channel, 440));
  }

  // Only the taken player and the speaker's clock reach our stream; both
  // players still play to the speaker.
  std::set<std::string> into = linksInto("vep-capture-");
  EXPECT_EQ(into, (std::set<std::string>{"tone-1000:output_FL", "tone-1000:output_FR",
                                         "test-speaker:monitor_FL"}));
  std::set<std::string> all = links();
  for (const char* player : {"tone-440", "tone-1000"})
    for (const char* channel : {"FL", "FR"})
      EXPECT_TRUE(all.count(std::string(player) + ":output_" + channel +
                            " -> test-speaker:playback_" + channel))
          << player << " " << channel;

  auto late = play("tone-1700", tone(1700));
  bool heard = false;
  for (int i = 0; i < 20 && !heard; ++i) {
    Stereo later = listen(**tool, 0.5);
    heard = amplitude(later.left, 1700) > kPresent && amplitude(later.right, 1700) > kPresent;
  }
  EXPECT_TRUE(heard) << "the player that started later was never captured";

  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = linksInto("vep-capture-").empty() &&
           run({"pw-cli", "ls", "Node"}).find("vep-capture-") == std::string::npos;
    if (!gone) usleep(100000);
  }
  EXPECT_TRUE(gone) << "our node or links outlived the tool";
}

// PID 0 leaves out nobody but the tool itself. A mono stream reaches both
// channels.
TEST_F(TapCaptureTest, PidZeroTakesEveryPlayer) {
  useServer(0);
  auto mono = play("tone-mono", tone(440, 1), "stream.dont-remix=true");
  auto stereo = play("tone-1000", tone(1000));
  auto tool = capture(0);
  EXPECT_EQ(test::readLine((**tool).err, 10), "ready 48000 Hz\n");

  listen(**tool, 0.25);
  Stereo s = listen(**tool, 1);
  SCOPED_TRACE(describeTones(s, {440, 1000}));
  for (const auto* channel : {&s.left, &s.right}) {
    EXPECT_GT(amplitude(*channel, 440), kPresent);
    EXPECT_GT(amplitude(*channel, 1000), kPresent);
  }
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

// A server at 44100 Hz: the ready line names the tap's rate, the stream
// still runs at 48000 frames per second (a tone keeps its pitch), and
// cycles of silence flow before anything plays.
TEST_F(TapCaptureTest, ConvertsAServerAt44100ToTheOutputRate) {
  useServer(44100);
  auto tool = capture(0);
  EXPECT_EQ(test::readLine((**tool).err, 10), "ready 44100 Hz\n");
  Stereo quiet = listen(**tool, 0.5);
  double loudest = 0;
  for (double v : quiet.left) loudest = std::max(loudest, std::fabs(v));
  EXPECT_LT(loudest, 0.001);

  auto player = play("tone-1000", tone(1000));
  bool heard = false;
  for (int i = 0; i < 20 && !heard; ++i) heard = amplitude(listen(**tool, 0.5).left, 1000) > kPresent;
  ASSERT_TRUE(heard);
  Stereo s = listen(**tool, 1);  // a window the tone fills
  SCOPED_TRACE(describeTones(s, {1000, 1000 * 48000.0 / 44100}));
  EXPECT_GT(amplitude(s.left, 1000), kPresent);
  // Labelled at the wrong rate, the tone would sit at 1088 Hz.
  EXPECT_GT(amplitude(s.left, 1000), kApartRatio * amplitude(s.left, 1000 * 48000.0 / 44100));
  EXPECT_EQ(test::describe(tool->stop()), "exited 0");
}

}  // namespace
