// Shared helpers for the jitter buffer tests: a position-coded ramp and packet writers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "jitter/jitter_buffer.h"

namespace corvella::testing {

// A sample value that names its stream position: 0.5 + p / 2^22, exact in float for
// p < 2^21 and never 0, so a sample played at the wrong position cannot pass for the right one.
inline float ramp_value(std::int64_t position) {
  return 0.5f + static_cast<float>(position) / 4194304.0f;
}

inline std::vector<float> ramp(std::int64_t first_position, std::size_t n) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = ramp_value(first_position + static_cast<std::int64_t>(i));
  }
  return samples;
}

// Writes n ramp samples for stream position `position` of a stream whose first packet had
// sample_index `base`, arriving exactly on media time plus `delay_s`.
inline void write_ramp(JitterBuffer& jb, std::uint32_t base, std::int64_t position,
                       std::size_t n, double delay_s = 0.0) {
  const std::vector<float> samples = ramp(position, n);
  const double now_s = static_cast<double>(position + static_cast<std::int64_t>(n)) / 48000.0;
  jb.write_packet(base + static_cast<std::uint32_t>(position), samples, now_s + delay_s);
}

inline void write_constant(JitterBuffer& jb, std::uint32_t sample_index, std::size_t n,
                           float value, double now_s = 0.0) {
  const std::vector<float> samples(n, value);
  jb.write_packet(sample_index, samples, now_s);
}

inline std::vector<float> read(JitterBuffer& jb, std::size_t count) {
  std::vector<float> out(count, -7.0f);  // poisoned so that unfilled cells show
  jb.read_block(out);
  return out;
}

// Fade-in gain of the j-th sample after (re)priming, as the reader computes it.
inline float fade_in_gain(std::uint64_t j) {
  return j < 96 ? static_cast<float>(j) / 96.0f : 1.0f;
}

// True when `out` is what the reader may legitimately produce for position `position` of a
// ramp stream: silence, or the ramp value times a fade-in gain and an optional fade-out
// factor. A sample of any other position fails.
inline bool plausible_sample(float out, std::int64_t position, float fade_out = 1.0f) {
  if (out == 0.0f) return true;
  const float v = ramp_value(position);
  for (std::uint64_t j = 1; j <= 96; ++j) {
    float expected = fade_in_gain(j) * v;
    expected *= fade_out;
    if (out == expected) return true;
  }
  return false;
}

// Follows a reader through a ramp stream and checks every block it outputs against the
// positions it played (known from read_head after the block). Call from the reader's thread.
class RampPlaybackChecker {
 public:
  explicit RampPlaybackChecker(const JitterBuffer& jb) : stats_(jb.stats()) {}

  // Returns the number of implausible samples in this block.
  std::size_t check(std::span<const float> out) {
    const std::uint64_t underruns = stats_.underruns.load();
    const bool underrun = underruns != underruns_;
    underruns_ = underruns;
    const std::int64_t read_head = stats_.read_head.load();
    // In a full block every sample has a position; an underrun block plays m of them,
    // all non-zero (no block that starts a fade-in can run short), then silence.
    std::size_t m = out.size();
    if (underrun) {
      while (m > 0 && out[m - 1] == 0.0f) --m;
    }
    const std::size_t k = std::min<std::size_t>(m, 96);
    std::size_t bad = 0;
    for (std::size_t j = 0; j < out.size(); ++j) {
      const std::int64_t position = read_head - static_cast<std::int64_t>(m - j);
      float fade_out = 1.0f;
      if (underrun && j + k >= m && j < m) {
        const std::size_t i = j - (m - k);
        fade_out = static_cast<float>(k - i) / static_cast<float>(k);
      }
      if (!plausible_sample(out[j], position, fade_out)) ++bad;
      if (out[j] != 0.0f && out[j] == ramp_value(position)) ++exact_;
    }
    return bad;
  }

  // Samples played at full gain with exactly their own position's value.
  std::size_t exact() const { return exact_; }

 private:
  const JitterStats& stats_;
  std::uint64_t underruns_ = 0;
  std::size_t exact_ = 0;
};

}  // namespace corvella::testing
