// Tones for the end-to-end tests: sine files made with sox, played with
// pw-play into the private server, and found again in captured 16-bit stereo
// PCM at 48000 frames a second.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pipewire/harness.h"

namespace test {

constexpr double kOutputRate = 48000;  // the tool's stream
constexpr size_t kBytesPerFrame = 4;

struct Stereo {
  std::vector<double> left, right;
};

// Interleaved 16-bit little-endian stereo frames, as fractions of full scale.
Stereo decode(const std::string& pcm);

// The amplitude of frequency f in x (Goertzel), as a fraction of full scale.
double amplitude(const std::vector<double>& x, double f);

// Writes a sine WAV of 60 s (longer than any test) at 0.3 of full scale,
// 48000 Hz, in dir; fails the test when sox does. Returns its path.
std::string makeTone(const std::string& dir, double frequency, int channels,
                     const std::vector<std::string>& env);

// Plays file as node name, and returns once its ports are in the graph (so
// its process has a client that the tool can find).
std::unique_ptr<ScopedChild> play(const std::string& name, const std::string& file,
                                  const std::vector<std::string>& env,
                                  const std::string& extraProps = "");

// What argv writes to standard output within 10 s.
std::string outputOf(const std::vector<std::string>& argv, const std::vector<std::string>& env);

}  // namespace test
