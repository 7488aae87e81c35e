#include "dsp/voice_chain.h"

#include <cstddef>

namespace corvella {

namespace {

// Classic Schroeder-Moorer room tunings, given in samples at 44.1 kHz.
constexpr std::array<int, 8> kCombTunings{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<int, 4> kAllpassTunings{556, 441, 341, 225};
// The right side's delays are a little longer so the two sides decorrelate into width.
constexpr int kRightSpread = 23;

constexpr float kInputScale = 0.015f;
constexpr float kDamping = 0.25f;  // share of the new sample in the comb's low-pass store
constexpr float kFeedback = 0.86f;
constexpr float kAllpassFeedback = 0.5f;

// The tunings rescaled to 48 kHz, in float and truncated, as the delay lengths always were.
std::size_t delay_length(int tuning, int spread) {
  return static_cast<std::size_t>(static_cast<float>(tuning + spread) * 48000.0f / 44100.0f);
}

StereoReverb::Side make_side(int spread) {
  StereoReverb::Side side;
  for (std::size_t i = 0; i < side.combs.size(); ++i) {
    side.combs[i].buffer.assign(delay_length(kCombTunings[i], spread), 0.0f);
  }
  for (std::size_t i = 0; i < side.allpasses.size(); ++i) {
    side.allpasses[i].buffer.assign(delay_length(kAllpassTunings[i], spread), 0.0f);
  }
  return side;
}

float run_comb(StereoReverb::Comb& comb, float input) {
  const float out = comb.buffer[comb.position];
  comb.store = (1.0f - kDamping) * out + kDamping * comb.store;
  comb.buffer[comb.position] = input + kFeedback * comb.store;
  if (++comb.position == comb.buffer.size()) comb.position = 0;
  return out;
}

float run_allpass(StereoReverb::Allpass& allpass, float input) {
  const float delayed = allpass.buffer[allpass.position];
  allpass.buffer[allpass.position] = input + kAllpassFeedback * delayed;
  if (++allpass.position == allpass.buffer.size()) allpass.position = 0;
  return delayed - input;
}

float run_side(StereoReverb::Side& side, float input) {
  float sum = 0.0f;
  for (auto& comb : side.combs) sum += run_comb(comb, input);
  for (auto& allpass : side.allpasses) sum = run_allpass(allpass, sum);
  return sum;
}

}  // namespace

StereoReverb::StereoReverb() : left(make_side(0)), right(make_side(kRightSpread)) {}

std::pair<float, float> StereoReverb::process(float x) {
  const float v = x * kInputScale;
  return {run_side(left, v), run_side(right, v)};
}

}  // namespace corvella
