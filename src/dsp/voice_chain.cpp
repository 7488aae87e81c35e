#include "dsp/voice_chain.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace corvella {

namespace {

// Smoothing coefficients exp(-1 / (tau * 48000)), rounded to float.
constexpr float kDetectorCoeff = 0.997399211f;  // 8 ms: mean square and peak decay
constexpr float kGateAttack = 0.979382157f;     // 1 ms
constexpr float kGateRelease = 0.999652863f;    // 60 ms
constexpr float kEnvelopeAttack = 0.993079603f;  // 3 ms
constexpr float kEnvelopeRelease = 0.999861121f;  // 150 ms
constexpr float kLimiterRelease = 0.999739647f;   // 80 ms

constexpr std::uint64_t kHoldLength = 5760;  // 120 ms the gate stays open after the voice stops
constexpr std::uint64_t kOpenDelay = 288;    // 6 ms of voice before the gate opens

// A peak this many times the RMS is a tap or a click, not a voice.
constexpr float kTapCrestFactor = 5.6f;
constexpr float kEnvelopeFloor = 0.000001f;  // -120 dB keeps log10 finite in silence
constexpr float kLimiterCeiling = 0.891f;    // about -1 dBFS

// Input samples beyond +24 dBFS are clipped here. Phones send nominal full-scale floats, but a
// float stream may legitimately run a little hot, so anything up to 16 passes untouched; beyond
// that the sample is garbage (or infinite) and letting it through would overflow the low-cut
// states and the squared detector, leaving the chain non-finite for good. NaN becomes silence.
constexpr float kInputLimit = 16.0f;

float sanitize_input(float x) {
  if (std::fabs(x) <= kInputLimit) return x;
  if (std::isnan(x)) return 0.0f;
  return std::copysign(kInputLimit, x);
}

// The hard clip at full scale. A NaN can only arise from non-finite settings (a volume of
// thousands of dB, a NaN level); it becomes silence rather than reaching the mix.
float clip_to_full_scale(float y) {
  if (std::isnan(y)) return 0.0f;
  return std::clamp(y, -1.0f, 1.0f);
}

// Transposed direct form II.
float run_biquad(Biquad& s, float x) {
  const float y = s.b0 * x + s.s1;
  s.s1 = s.s2 + s.b1 * x - s.a1 * y;
  s.s2 = s.b2 * x - s.a2 * y;
  return y;
}

float smooth(float y, float x, float c) { return x + (y - x) * c; }

// Everything that depends only on the settings, fixed for one block.
struct BlockParams {
  bool low_cut_on;
  bool gate_on;
  float threshold;  // linear RMS
  float comp_threshold_db;
  float comp_slope;
  float makeup_db;
};

BlockParams block_params(const VoiceSettingsValues& s) {
  BlockParams p{};
  p.low_cut_on = s.lowCut > 0.5f;
  p.gate_on = s.gateOn > 0.5f;
  p.threshold = std::pow(10.0f, s.gate / 20.0f);
  p.comp_threshold_db = -26.0f * s.level - 14.0f;
  p.comp_slope = 1.0f - 1.0f / (7.0f * s.level + 1.0f);
  p.makeup_db = s.volume - 0.5f * p.comp_slope * p.comp_threshold_db;
  return p;
}

// Soft-knee gain reduction in dB for a level `over` dB above the compressor threshold.
float gain_reduction_db(float over, float slope) {
  if (over <= -3.0f) return 0.0f;
  if (over >= 3.0f) return slope * over;
  return slope * (over + 3.0f) * (over + 3.0f) / 12.0f;
}

}  // namespace

VoiceSettingsValues VoiceSettings::load() const {
  constexpr auto relaxed = std::memory_order_relaxed;
  return VoiceSettingsValues{volume.load(relaxed), gate.load(relaxed),   level.load(relaxed),
                             gateOn.load(relaxed), lowCut.load(relaxed), reverb.load(relaxed)};
}

void VoiceSettings::store(const VoiceSettingsValues& values) {
  constexpr auto relaxed = std::memory_order_relaxed;
  volume.store(values.volume, relaxed);
  gate.store(values.gate, relaxed);
  level.store(values.level, relaxed);
  gateOn.store(values.gateOn, relaxed);
  lowCut.store(values.lowCut, relaxed);
  reverb.store(values.reverb, relaxed);
}

// Fourth-order Butterworth high-pass at 110 Hz as two cookbook sections (Q 0.5412 and 1.3066).
VoiceChain::VoiceChain()
    : section1{0.986821115f, -1.97364223f, 0.986821115f, -1.97354007f, 0.973744631f},
      section2{0.994468749f, -1.9889375f, 0.994468749f, -1.9888345f, 0.989040613f} {}

float VoiceChain::gate_target(float rms, float threshold, bool gate_on) {
  if (rms > threshold) {
    open_count = (kTapCrestFactor * rms > peak) ? open_count + 1 : 0;
    if (gate_on && hold == 0) {
      if (open_count < kOpenDelay) return 0.0f;
      hold = kHoldLength;
      return 1.0f;
    }
    hold = kHoldLength;
    return 1.0f;
  }
  open_count = 0;
  if (!gate_on) {
    hold = kHoldLength;
    return 1.0f;
  }
  if (hold == 0) return 0.0f;
  --hold;
  return 1.0f;
}

float VoiceChain::makeup_gain(float exponent_db) {
  // The exponent is constant whenever the compressor is idle (below its knee), so the last
  // power is reused; this changes no result, only skips identical work.
  if (exponent_db != last_gain_exponent_) {
    last_gain_exponent_ = exponent_db;
    last_gain_ = std::pow(10.0f, exponent_db / 20.0f);
  }
  return last_gain_;
}

void VoiceChain::process(std::span<float> block, const VoiceSettingsValues& settings,
                         std::atomic<float>& output_peak) {
  const BlockParams p = block_params(settings);
  float block_peak = 0.0f;
  for (float& sample : block) {
    float x = sanitize_input(sample);
    if (p.low_cut_on) x = run_biquad(section2, run_biquad(section1, x));
    const float a = std::fabs(x);

    const float x2 = x * x;
    mean_square = smooth(mean_square, x2, kDetectorCoeff);
    const float decayed = peak * kDetectorCoeff;
    peak = (decayed >= a) ? decayed : a;  // a NaN peak is replaced by the input
    const float rms = std::sqrt(mean_square);

    const float target = gate_target(rms, p.threshold, p.gate_on);
    gate_gain = smooth(gate_gain, target, target > gate_gain ? kGateAttack : kGateRelease);
    float y = x * gate_gain;

    const float ay = std::fabs(y);
    level_envelope =
        smooth(level_envelope, ay, ay > level_envelope ? kEnvelopeAttack : kEnvelopeRelease);
    const float over_db =
        20.0f * std::log10(std::max(level_envelope, kEnvelopeFloor)) - p.comp_threshold_db;
    const float reduction_db = gain_reduction_db(over_db, p.comp_slope);
    y = y * makeup_gain(p.makeup_db - reduction_db);

    const float ay_gained = std::fabs(y);
    if (limiter_gain * ay_gained > kLimiterCeiling) {
      limiter_gain = kLimiterCeiling / ay_gained;
    } else {
      limiter_gain = 1.0f + (limiter_gain - 1.0f) * kLimiterRelease;
    }
    const float out = clip_to_full_scale(y * limiter_gain);
    sample = out;
    block_peak = std::max(block_peak, std::fabs(out));
  }
  atomic_peak_max(output_peak, block_peak);
}

void atomic_peak_max(std::atomic<float>& cell, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  float current = cell.load(std::memory_order_relaxed);
  // Non-negative floats order like their bit patterns read as unsigned integers.
  while (bits > std::bit_cast<std::uint32_t>(current)) {
    if (cell.compare_exchange_weak(current, value, std::memory_order_relaxed)) return;
  }
}

}  // namespace corvella
