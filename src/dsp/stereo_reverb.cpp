#include <cstddef>

#include "dsp/voice_chain.h"

namespace corvella {

namespace {

// Classic Schroeder-Moorer room tunings, given in samples at 44.1 kHz.
constexpr std::array<int, StereoReverb::kCombs> kCombTunings{1116, 1188, 1277, 1356,
                                                             1422, 1491, 1557, 1617};
constexpr std::array<int, StereoReverb::kAllpasses> kAllpassTunings{556, 441, 341, 225};
// The right side's delays are a little longer so the two sides decorrelate into width.
constexpr int kRightSpread = 23;

constexpr float kInputScale = 0.015f;
constexpr float kDamping = 0.25f;  // share of the old value in the comb's low-pass store
constexpr float kFeedback = 0.86f;
constexpr float kAllpassFeedback = 0.5f;

// Rings hold 2048 samples, more than the longest delay (1785). Consecutive rings start one
// cache line apart modulo 4 KiB, so the 24 writes of a sample, all at the same ring index,
// do not compete for the same cache set.
constexpr std::uint32_t kRingSize = 2048;
constexpr std::uint32_t kRingMask = kRingSize - 1;
constexpr std::size_t kLineStride = kRingSize + 16;
constexpr std::size_t kLinesPerSide = StereoReverb::kCombs + StereoReverb::kAllpasses;

// The tunings rescaled to 48 kHz, in float and truncated, as the delay lengths always were.
constexpr std::uint32_t delay_length(int tuning, int spread) {
  return static_cast<std::uint32_t>(static_cast<float>(tuning + spread) * 48000.0f / 44100.0f);
}

template <std::size_t N>
constexpr std::array<std::uint32_t, N> delay_lengths(const std::array<int, N>& tunings,
                                                     int spread) {
  std::array<std::uint32_t, N> lengths{};
  for (std::size_t i = 0; i < N; ++i) lengths[i] = delay_length(tunings[i], spread);
  return lengths;
}

// Known at compile time, so every ring offset below is an immediate.
constexpr auto kLeftCombs = delay_lengths(kCombTunings, 0);
constexpr auto kRightCombs = delay_lengths(kCombTunings, kRightSpread);
constexpr auto kLeftAllpasses = delay_lengths(kAllpassTunings, 0);
constexpr auto kRightAllpasses = delay_lengths(kAllpassTunings, kRightSpread);

StereoReverb::Side make_side(const std::array<std::uint32_t, StereoReverb::kCombs>& combs,
                             const std::array<std::uint32_t, StereoReverb::kAllpasses>& allpasses) {
  StereoReverb::Side side;
  side.comb_lengths = combs;
  side.allpass_lengths = allpasses;
  return side;
}

float run_comb(float* line, std::uint32_t now, std::uint32_t length, float& store, float input) {
  const float out = line[(now - length) & kRingMask];
  store = (1.0f - kDamping) * out + kDamping * store;
  line[now] = input + kFeedback * store;
  return out;
}

float run_allpass(float* line, std::uint32_t now, std::uint32_t length, float input) {
  const float delayed = line[(now - length) & kRingMask];
  line[now] = input + kAllpassFeedback * delayed;
  return delayed - input;
}

}  // namespace

StereoReverb::StereoReverb()
    : left(make_side(kLeftCombs, kLeftAllpasses)),
      right(make_side(kRightCombs, kRightAllpasses)),
      lines_(2 * kLinesPerSide * kLineStride, 0.0f) {}

std::pair<float, float> StereoReverb::process(float x) {
  const float v = x * kInputScale;
  const std::uint32_t now = write_index_ & kRingMask;
  float* left_line = lines_.data();
  float* right_line = lines_.data() + kLinesPerSide * kLineStride;
  // The two sides are independent: interleaving them gives the processor two chains at once.
  float left_sum = 0.0f, right_sum = 0.0f;
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kCombs; ++i) {
    left_sum += run_comb(left_line + i * kLineStride, now, kLeftCombs[i], left.comb_stores[i], v);
    right_sum +=
        run_comb(right_line + i * kLineStride, now, kRightCombs[i], right.comb_stores[i], v);
  }
#pragma GCC unroll 4
  for (std::size_t i = 0; i < kAllpasses; ++i) {
    const std::size_t line = kCombs + i;
    left_sum = run_allpass(left_line + line * kLineStride, now, kLeftAllpasses[i], left_sum);
    right_sum = run_allpass(right_line + line * kLineStride, now, kRightAllpasses[i], right_sum);
  }
  ++write_index_;  // wraps at 2^32, a multiple of the ring size
  return {left_sum, right_sum};
}

}  // namespace corvella
