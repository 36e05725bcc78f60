// SPDX-License-Identifier: MIT
// The host recipes in examples/, run as written against the private server:
// each records while a tone plays, and the file it leaves holds that tone;
// without a server, or without the tool, each fails with a status and a line
// that say so.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "pipewire/harness.h"
#include "pipewire/listening.h"

namespace {

constexpr int kSeconds = 2;
constexpr double kTone = 1000;

// The shell recipes and the file each writes.
struct Recipe {
  const char* script;
  const char* extension;
};
constexpr Recipe kShellRecipes[] = {{"record-flac.sh", "flac"}, {"record-opus.sh", "opus"}};

const char kNoServerLine[] = "vepaudio: couldn't create the process tap (1937010544)\n";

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

  static std::vector<std::string> shellRecipe(const Recipe& recipe, const std::string& out,
                                              const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"sh", std::string(EXAMPLES_DIR "/") + recipe.script, out};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string outputPath(const Recipe& recipe) {
    return temp_.path() + "/out-" + recipe.script + "." + recipe.extension;
  }

  // Runs an example to its end; returns its wait status and standard error.
  std::pair<std::string, std::string> runExample(const std::vector<std::string>& argv,
                                                 test::Input input) {
    test::Child child = test::spawnCommand(argv, env_, input);
    std::string err = test::readAll(child.err, 30);
    bool overran = false;
    std::string status = test::describe(test::stopChild(child, 0, 30, &overran));
    return {overran ? "still running after 60 s" : status, err};
  }

  // The audio file at path in the tool's own format: ffmpeg reads WAV, FLAC
  // and Opus alike.
  test::Stereo decodeFile(const std::string& path) {
    return test::decode(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-f", "s16le",
                             "-ac", "2", "-ar", "48000", "-"}));
  }

  // The last second of s (the first moments may pass before the player is
  // linked) holds the tone and little else: samples read in the wrong byte
  // order or encoding would be mostly noise.
  static void expectToneAtTheEnd(const test::Stereo& s) {
    const size_t second = size_t(test::kOutputRate);
    ASSERT_GE(s.left.size(), second);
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

  // Records with argv while a tone plays, and expects the file at path to
  // hold kSeconds of it.
  void expectToneIn(const std::vector<std::string>& argv, const std::string& path,
                    test::Input input) {
    auto player = play("tone-1000", tone(kTone));
    auto [status, err] = runExample(argv, input);
    EXPECT_EQ(status, "exited 0") << err;
    EXPECT_NE(err.find("ready 48000 Hz\n"), std::string::npos) << err;
    test::Stereo s = decodeFile(path);
    EXPECT_EQ(s.left.size(), size_t(kSeconds * test::kOutputRate));
    expectToneAtTheEnd(s);
  }
};

TEST_F(ExamplesTest, ThePythonHostWritesAWavWithWhatPlayed) {
  std::string wav = temp_.path() + "/out.wav";
  expectToneIn({"python3", EXAMPLES_DIR "/tap_to_wav.py", wav, std::to_string(kSeconds)}, wav,
               test::Input::Pipe);
}

// Standard input at its end from the start, as cron, systemd and CI leave
// it: the shell recipes do not hand it to the tool, and record for as long
// as they are told.
TEST_F(ExamplesTest, TheShellRecipesRecordWhatPlayedWhateverTheirInput) {
  for (const Recipe& recipe : kShellRecipes) {
    SCOPED_TRACE(recipe.script);
    std::string out = outputPath(recipe);
    expectToneIn(shellRecipe(recipe, out, {std::to_string(kSeconds)}), out, test::Input::Empty);
  }
}

// Without a duration a recipe records until it is told to stop: SIGTERM to
// the script, or Ctrl-C, which reaches every process of the terminal's job.
// Either ends it with status 0 and a finished file that holds what played.
TEST_F(ExamplesTest, TheShellRecipesStopOnASignalWithAFinishedFile) {
  struct Stop {
    const char* name;
    int signal;
    bool wholeGroup;
  };
  const Stop stops[] = {{"SIGTERM to the script", SIGTERM, false}, {"Ctrl-C", SIGINT, true}};
  auto player = play("tone-1000", tone(kTone));
  for (const Stop& stop : stops) {
    for (const Recipe& recipe : kShellRecipes) {
      SCOPED_TRACE(std::string(stop.name) + ", " + recipe.script);
      std::string out = outputPath(recipe);
      // setsid: the recipe leads a process group of its own, as a job does.
      std::vector<std::string> argv = shellRecipe(recipe, out);
      argv.insert(argv.begin(), "setsid");
      test::Child child = test::spawnCommand(argv, env_, test::Input::Empty);
      ASSERT_EQ(test::readLine(child.err, 10), "ready 48000 Hz\n");
      usleep(2500000);
      kill(stop.wholeGroup ? -child.pid : child.pid, stop.signal);
      EXPECT_EQ(test::describe(test::stopChild(child, 0, 30)), "exited 0");
      test::Stereo s = decodeFile(out);
      EXPECT_GT(s.left.size(), size_t(1.5 * test::kOutputRate));
      expectToneAtTheEnd(s);
    }
  }
}

// Without a server the tool's failure line and status come through, and no
// empty file is left behind; without the tool the recipe says so.
TEST_F(ExamplesTest, TheShellRecipesFailLoudly) {
  test::ScopedTempDir empty;
  struct Case {
    const char* name;
    std::vector<std::string> env;
    const char* status;
    const char* err;
    bool whole;  // err is all of standard error, not a part of it
  };
  const Case cases[] = {
      {"no server", withTool(test::environmentWithoutServer(empty.path())), "exited 2",
       kNoServerLine, true},
      {"no tool", test::withVariables(env_, {"VEPAUDIO=" + empty.path() + "/vepaudio"}),
       "exited 127", "vepaudio not found", false},
  };
  for (const Case& c : cases) {
    for (const Recipe& recipe : kShellRecipes) {
      SCOPED_TRACE(std::string(c.name) + ", " + recipe.script);
      env_ = c.env;
      std::string out = outputPath(recipe);
      auto [status, err] =
          runExample(shellRecipe(recipe, out, {std::to_string(kSeconds)}), test::Input::Empty);
      EXPECT_EQ(status, c.status);
      if (c.whole)
        EXPECT_EQ(err, c.err);
      else
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
      EXPECT_NE(access(out.c_str(), F_OK), 0) << out << " was left behind";
    }
  }
}

// Without a server the host shows the tool's failure line and fails.
TEST_F(ExamplesTest, ThePythonHostShowsTheFailureLine) {
  test::ScopedTempDir empty;
  env_ = withTool(test::environmentWithoutServer(empty.path()));
  auto [status, err] = runExample(
      {"python3", EXAMPLES_DIR "/tap_to_wav.py", temp_.path() + "/x.wav"}, test::Input::Pipe);
  EXPECT_EQ(status, "exited 1");
  EXPECT_EQ(err, kNoServerLine);
}

}  // namespace
