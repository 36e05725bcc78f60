// The host recipes in examples/, run as written against the private server:
// each records while a tone plays, and the file it leaves holds that tone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pipewire/harness.h"
#include "pipewire/tones.h"

namespace {

constexpr int kSeconds = 2;
constexpr double kTone = 1000;

class ExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::HeadlessServer& server = test::sharedServer();
    ASSERT_TRUE(server.running()) << server.error();
    useEnvironment(server.environment());
  }

  // env, with VEPAUDIO naming the tool under test.
  void useEnvironment(std::vector<std::string> env) {
    std::erase_if(env, [](const std::string& entry) { return entry.rfind("VEPAUDIO=", 0) == 0; });
    env.push_back(std::string("VEPAUDIO=") + VEPAUDIO_PATH);
    env_ = env;
  }

  // Runs an example to its end with standard input open, as a terminal
  // would leave it; returns its wait status and standard error.
  std::pair<std::string, std::string> run(const std::vector<std::string>& argv) {
    test::Child child = test::spawnCommand(argv, env_, test::Input::Pipe);
    std::string err = test::readAll(child.err, 30);
    return {test::describe(test::stopChild(child, 0, 30)), err};
  }

  // Records with argv while a tone plays, and expects the file at path to
  // hold kSeconds of it.
  void expectToneIn(const std::vector<std::string>& argv, const std::string& path) {
    auto player = test::play("tone-1000", test::makeTone(temp_.path(), kTone, 2, env_), env_);
    auto [status, err] = run(argv);
    EXPECT_EQ(status, "exited 0") << err;
    EXPECT_NE(err.find("ready 48000 Hz\n"), std::string::npos) << err;

    // sox reads WAV and FLAC alike; back to the tool's own format.
    test::Stereo s = test::decode(test::outputOf(
        {"sox", path, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", "-c", "2", "-r",
         "48000", "-"},
        env_));
    ASSERT_EQ(s.left.size(), size_t(kSeconds * test::kOutputRate));
    // The last second (the first moments may pass before the player is
    // linked) holds the tone, played at 0.3 of full scale, and little else:
    // samples read in the wrong byte order or encoding would be mostly noise.
    const size_t second = size_t(test::kOutputRate);
    for (auto* channel : {&s.left, &s.right}) {
      std::vector<double> last(channel->end() - second, channel->end());
      const double tone = test::amplitude(last, kTone);
      double power = 0;
      for (double v : last) power += v * v / double(last.size());
      EXPECT_GT(tone, 0.1);
      EXPECT_GT(tone * tone / 2, 0.8 * power) << "tone " << tone << ", power " << power;
    }
  }

  std::vector<std::string> env_;
  test::ScopedTempDir temp_;
};

TEST_F(ExamplesTest, ThePythonHostWritesAWavWithWhatPlayed) {
  std::string wav = temp_.path() + "/out.wav";
  expectToneIn({"python3", EXAMPLES_DIR "/tap_to_wav.py", wav, std::to_string(kSeconds)}, wav);
}

TEST_F(ExamplesTest, TheSoxRecipeWritesAFlacWithWhatPlayed) {
  std::string flac = temp_.path() + "/out.flac";
  expectToneIn({"sh", EXAMPLES_DIR "/record-flac.sh", flac, std::to_string(kSeconds)}, flac);
}

// Without a server the host shows the tool's failure line and fails.
TEST_F(ExamplesTest, ThePythonHostShowsTheFailureLine) {
  test::ScopedTempDir empty;
  useEnvironment(test::environmentWithoutServer(empty.path()));
  auto [status, err] = run({"python3", EXAMPLES_DIR "/tap_to_wav.py", temp_.path() + "/x.wav"});
  EXPECT_EQ(status, "exited 1");
  EXPECT_EQ(err, "vepaudio: couldn't create the process tap (1937010544)\n");
}

}  // namespace
