// The host recipes in examples/, run as written against the private server:
// each records while a tone plays, and the file it leaves holds that tone.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pipewire/harness.h"
#include "pipewire/listening.h"

namespace {

constexpr int kSeconds = 2;
constexpr double kTone = 1000;

class ExamplesTest : public test::ListeningTest {
 protected:
  void SetUp() override {
    useServer({});
    env_ = withTool(env_);
  }

  // env, with VEPAUDIO naming the tool under test.
  static std::vector<std::string> withTool(const std::vector<std::string>& env) {
    return test::withVariables(env, {std::string("VEPAUDIO=") + VEPAUDIO_PATH});
  }

  // Runs an example to its end with standard input open, as a terminal
  // would leave it; returns its wait status and standard error.
  std::pair<std::string, std::string> runExample(const std::vector<std::string>& argv) {
    test::Child child = test::spawnCommand(argv, env_, test::Input::Pipe);
    std::string err = test::readAll(child.err, 30);
    bool overran = false;
    std::string status = test::describe(test::stopChild(child, 0, 30, &overran));
    return {overran ? "still running after 60 s" : status, err};
  }

  // Records with argv while a tone plays, and expects the file at path to
  // hold kSeconds of it.
  void expectToneIn(const std::vector<std::string>& argv, const std::string& path) {
    auto player = play("tone-1000", tone(kTone));
    auto [status, err] = runExample(argv);
    EXPECT_EQ(status, "exited 0") << err;
    EXPECT_NE(err.find("ready 48000 Hz\n"), std::string::npos) << err;

    // sox reads WAV and FLAC alike; back to the tool's own format.
    test::Stereo s = test::decode(run({"sox", path, "-t", "raw", "-e", "signed-integer", "-b",
                                       "16", "-L", "-c", "2", "-r", "48000", "-"}));
    ASSERT_EQ(s.left.size(), size_t(kSeconds * test::kOutputRate));
    // The last second (the first moments may pass before the player is
    // linked) holds the tone and little else, tenth by tenth: samples read
    // in the wrong byte order or encoding would be mostly noise.
    const size_t second = size_t(test::kOutputRate);
    for (auto* channel : {&s.left, &s.right}) {
      std::vector<double> last(channel->end() - second, channel->end());
      std::vector<double> levels, shares;
      for (const std::vector<double>& part : test::tenths(last)) {
        const double level = test::amplitude(part, kTone);
        double power = 0;
        for (double v : part) power += v * v / double(part.size());
        levels.push_back(level);
        shares.push_back(power > 0 ? level * level / 2 / power : 0);
      }
      const test::Stereo shown{last, last};
      EXPECT_GT(test::median(levels), test::kPresent) << test::describeOverTime(shown, kTone);
      EXPECT_GT(test::median(shares), 0.8)
          << "the tone's share of the power" << "\n" << test::describeOverTime(shown, kTone);
    }
  }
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
  env_ = withTool(test::environmentWithoutServer(empty.path()));
  auto [status, err] =
      runExample({"python3", EXAMPLES_DIR "/tap_to_wav.py", temp_.path() + "/x.wav"});
  EXPECT_EQ(status, "exited 1");
  EXPECT_EQ(err, "vepaudio: couldn't create the process tap (1937010544)\n");
}

}  // namespace
