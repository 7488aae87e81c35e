/*
 * Pins the reverb down from three directions: the delay lengths of each side, exact agreement with
 * a plain filter model fed the same scaled input, and the behaviour of a ten-second impulse tail.
 * The model keeps its own rings and states per side, so it must be stepped once per sample in
 * lockstep with the reverb.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "dsp/voice_chain.h"
#include "test_signals.h"

namespace corvella {
namespace {

std::vector<std::uint32_t> v(const auto& lengths) {
  return std::vector<std::uint32_t>(lengths.begin(), lengths.end());
}

TEST(StereoReverb, DelayLengthsPerSide) {
  const StereoReverb reverb;
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(v(reverb.left.comb_lengths), (V{1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760}));
  EXPECT_EQ(v(reverb.left.allpass_lengths), (V{605, 480, 371, 244}));
  // Each right length is the left one plus 25 samples (1214 and 1239, 244 and 269), which makes
  // the two sides differ.
  EXPECT_EQ(v(reverb.right.comb_lengths), (V{1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785}));
  EXPECT_EQ(v(reverb.right.allpass_lengths), (V{630, 505, 396, 269}));
}

// Eight damped combs in parallel, four all-passes in series, written out plainly.
class PlainSide {
 public:
  PlainSide(std::vector<std::size_t> combs, std::vector<std::size_t> allpasses) {
    for (auto n : combs) comb_.push_back({std::vector<float>(n, 0.0f), 0, 0.0f});
    for (auto n : allpasses) allpass_.push_back({std::vector<float>(n, 0.0f), 0, 0.0f});
  }
  float run(float v) {
    float sum = 0.0f;
    for (auto& c : comb_) {
      // Reading the slot before overwriting it makes the delay exactly the ring's length.
      const float o = c.buf[c.pos];
      // The weights add up to 1, so the damping never amplifies and the 0.86 feedback keeps the
      // loop decaying.
      c.store = 0.75f * o + 0.25f * c.store;
      c.buf[c.pos] = v + 0.86f * c.store;
      c.pos = (c.pos + 1) % c.buf.size();
      sum += o;
    }
    for (auto& a : allpass_) {
      const float o = a.buf[a.pos];
      a.buf[a.pos] = sum + 0.5f * o;
      a.pos = (a.pos + 1) % a.buf.size();
      // Here sum is still this stage's input; the result becomes the next stage's input.
      sum = o - sum;
    }
    return sum;
  }

 private:
  struct Line {
    std::vector<float> buf;
    std::size_t pos;
    float store;
  };
  std::vector<Line> comb_, allpass_;
};

TEST(StereoReverb, MatchesPlainFiltersBitForBit) {
  StereoReverb reverb;
  PlainSide left({1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760}, {605, 480, 371, 244});
  PlainSide right({1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785}, {630, 505, 396, 269});
  // Long enough for every ring index to wrap several times.
  const auto input = test::voice_like(48000 * 2, 0.8);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const auto [l, r] = reverb.process(input[i]);
    const float v = input[i] * 0.015f;
    // Comparing bit patterns also tells -0 from +0, so the order of float operations in the model
    // matters.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(l), std::bit_cast<std::uint32_t>(left.run(v))) << i;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(r), std::bit_cast<std::uint32_t>(right.run(v))) << i;
  }
}

TEST(StereoReverb, ImpulseTailIsStereoFiniteAndDecays) {
  StereoReverb reverb;
  constexpr std::size_t kSecond = 48000;
  std::vector<double> energy(10, 0.0);
  double side_difference = 0.0;
  for (std::size_t i = 0; i < 10 * kSecond; ++i) {
    const auto [l, r] = reverb.process(i == 0 ? 1.0f : 0.0f);
    ASSERT_TRUE(std::isfinite(l) && std::isfinite(r)) << "sample " << i;
    // Integer division bins the tail by second: sample 47999 counts in bin 0, 48000 in bin 1.
    energy[i / kSecond] += static_cast<double>(l) * l + static_cast<double>(r) * r;
    side_difference += std::fabs(static_cast<double>(l) - r);
  }
  EXPECT_GT(energy[0], 0.0);
  EXPECT_GT(side_difference, 0.0);
  // Strictly less, so a tail that reached exact zero for two seconds would fail too.
  for (std::size_t s = 1; s < energy.size(); ++s) EXPECT_LT(energy[s], energy[s - 1]) << s;
  // An energy ratio of 1e-6 is 60 dB.
  EXPECT_LT(energy[9], energy[0] * 1e-6);
}

}  // namespace
}  // namespace corvella
