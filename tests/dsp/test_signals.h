// Deterministic test signals for the voice chain.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace corvella::test {

inline constexpr double kRate = 48000.0;

inline std::vector<float> sine(std::size_t n, double hz, double amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(
        amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
  }
  return out;
}

// A sung-vowel stand-in: a 150-260 Hz fundamental with vibrato and four harmonics, in syllables
// of about 250 ms separated by 100 ms pauses, over a 50 Hz hum and faint noise.
inline std::vector<float> voice_like(std::size_t n, double amplitude = 0.3,
                                     std::uint32_t seed = 7) {
  std::vector<float> out(n);
  double phase = 0.0;
  std::uint32_t noise = seed;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double syllable = std::fmod(t, 0.35);
    const double ramp = std::min({1.0, syllable / 0.01, std::max(0.0, (0.25 - syllable) / 0.01)});
    const double note = 150.0 + 110.0 * (0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 0.37 * t));
    phase += 2.0 * std::numbers::pi * note *
             (1.0 + 0.01 * std::sin(2.0 * std::numbers::pi * 5.5 * t)) / kRate;
    double v = 0.0;
    for (int h = 1; h <= 5; ++h) v += std::sin(h * phase) / (h * h);
    noise = noise * 1664525u + 1013904223u;
    const double hiss = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.0004;
    const double hum = 0.01 * std::sin(2.0 * std::numbers::pi * 50.0 * t);
    out[i] = static_cast<float>(amplitude * ramp * v * 0.7 + hum + hiss);
  }
  return out;
}

}  // namespace corvella::test
