// Tones for the end-to-end tests: sine WAVs to play, players whose ports are
// in the graph, and the power of a frequency in captured PCM.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipewire/harness.h"

namespace test {

constexpr double kOutputRate = 48000;
constexpr size_t kBytesPerFrame = 4;

// Tones are played at 0.3 of full scale; one that is taken shows above
// kPresent, and one left out lies more than 20 dB (kApartRatio) below it.
constexpr double kPresent = 0.1;
constexpr double kApartRatio = 10;

struct Stereo {
  std::vector<double> left, right;
};

// 16-bit stereo frames as fractions of full scale.
Stereo decode(const std::string& pcm);

// The amplitude of frequency f in x (Goertzel), as a fraction of full scale.
double amplitude(const std::vector<double>& x, double f);

// "1000 Hz: left / right  ...", for a failed expectation.
std::string describeTones(const Stereo& s, const std::vector<double>& frequencies);

// A sine WAV of 60 s in dir, longer than any test.
std::string makeTone(const std::string& dir, double frequency, const std::vector<std::string>& env,
                     int channels = 2);

// Plays file as node name with env, and returns once its ports are in the
// graph (so its process has a client that the tool can find).
std::unique_ptr<ScopedChild> play(const std::string& name, const std::string& file,
                                  const std::vector<std::string>& env,
                                  const std::string& extraProps = "");

// What argv writes on standard output within 10 s.
std::string outputOf(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace test
