#include "dsp/voice_chain.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "base/units.h"

namespace corvella {

namespace {

// Smoothing coefficients exp(-1 / (tau * 48000)), rounded to float.
constexpr float kDetectorCoeff = 0.997399211f;    // 8 ms: mean square and peak decay
constexpr float kGateAttack = 0.979382157f;       // 1 ms
constexpr float kGateRelease = 0.999652863f;      // 60 ms
constexpr float kEnvelopeAttack = 0.993079603f;   // 3 ms
constexpr float kEnvelopeRelease = 0.999861121f;  // 150 ms
constexpr float kLimiterRelease = 0.999739647f;   // 80 ms

constexpr std::uint64_t kHoldLength = 5760;  // 120 ms the gate stays open after the voice stops
constexpr std::uint64_t kOpenDelay = 288;    // 6 ms of voice before the gate opens

// A peak this many times the RMS is a tap or a click, not a voice.
constexpr float kTapCrestFactor = 5.6f;
// A peak recurs when it reaches a share of a peak 2 to 16 ms before it that falls with the
// earlier peak's age: 1.4 dB below a peak 2 ms old, and 0.2 dB further for every millisecond
// older (4 dB at 15 ms). A ring that falls 1 dB per millisecond (even a long one, 60 dB in
// 60 ms) never comes back that close to any earlier peak of its own, nor does a second tap on
// the first one's ring; a voice's next period, up to 12.5 ms later, comes back within a dB or
// two of the one before, and noise reaches some earlier peak by chance. (A share of 0.8 at every
// age, 1.9 dB, is a tenth of a dB from what a 60 ms ring loses in 2 ms: the contact's noise and
// a second mode lifted the low knock and double tap over it.)
constexpr float kRecurringShare = 0.851138f;      // -1.4 dB at 2 ms
constexpr float kRecurringShareStep = 0.977237f;  // -0.2 dB per ms of age
// A peak recurs only within this time of the input's last change of sign (2 ms): a voice's
// wave swings through zero more often than that (its first formant, 250 Hz or more, alone
// does), a set-down's push lasts tens of milliseconds on one side.
constexpr std::uint32_t kCrossingSpan = 96;
// The gate opens only while the last recurrence is at most this recent: one period of the
// lowest voice (80 Hz) and a little.
constexpr std::uint32_t kRecurrenceSpan = 624;  // 13 ms
constexpr float kEnvelopeFloor = 0.000001f;     // -120 dB keeps log10 finite in silence
constexpr float kLimiterCeiling = 0.891f;       // about -1 dBFS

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

// Soft-knee gain reduction in dB for a level `over` dB above the compressor threshold.
float gain_reduction_db(float over, float slope) {
  if (over <= -3.0f) return 0.0f;
  if (over >= 3.0f) return slope * over;
  return slope * (over + 3.0f) * (over + 3.0f) / 12.0f;
}

// Follows the peaks of the input sample `x` and notes when one recurs (see
// VoiceChain::Recurrence). Only earlier peaks above the gate threshold count: a strike out of
// silence is not a recurrence.
void track_recurrence(VoiceChain::Recurrence& r, float x, float threshold) {
  const float a = std::fabs(x);
  const bool positive = x > 0.0f;
  r.since_crossing =
      positive != r.positive ? 0 : r.since_crossing + (r.since_crossing <= kCrossingSpan ? 1 : 0);
  r.positive = positive;
  const bool recurs = r.earlier_peak > threshold && a >= r.earlier_peak &&
                      r.since_crossing <= kCrossingSpan;
  r.since = recurs ? 0 : r.since + (r.since <= kRecurrenceSpan ? 1 : 0);
  r.current_peak = std::max(r.current_peak, a);
  if (++r.filled < VoiceChain::kSegment) return;
  r.newest = (r.newest + 1) % VoiceChain::kSegments;
  r.segment_peaks[r.newest] = r.current_peak;
  r.current_peak = 0.0f;
  r.filled = 0;
  // The level a peak must reach to recur: the largest earlier peak, each times its share. The
  // two newest segments are left out: at least 2 ms before the sample.
  float earlier = 0.0f;
  float share = kRecurringShare;
  for (std::uint32_t k = 2; k < VoiceChain::kSegments; ++k) {
    const float segment =
        r.segment_peaks[(r.newest + VoiceChain::kSegments - k) % VoiceChain::kSegments];
    earlier = std::max(earlier, share * segment);
    share *= kRecurringShareStep;
  }
  r.earlier_peak = earlier;
}

// Gate decision for one sample: updates the hold and open counters, returns the target gain.
// A closed gate opens after kOpenDelay voice-like samples above the threshold, and only while
// peaks recur.
float gate_target(float rms, float peak, float threshold, bool gate_on, bool recurring,
                  std::uint64_t& hold, std::uint64_t& open_count) {
  if (rms > threshold) {
    open_count = (kTapCrestFactor * rms > peak) ? open_count + 1 : 0;
    if (gate_on && hold == 0) {
      if (open_count < kOpenDelay || !recurring) return 0.0f;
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

}  // namespace

// Everything that depends only on the settings, fixed for one block.
struct VoiceChain::BlockParams {
  bool low_cut_on;
  bool gate_on;
  float threshold;  // linear RMS
  float comp_threshold_db;
  float comp_slope;
  float makeup_db;

  explicit BlockParams(const VoiceSettingsValues& s)
      : low_cut_on(s.lowCut > 0.5f),
        gate_on(s.gateOn > 0.5f),
        threshold(std::pow(10.0f, s.gate / 20.0f)),
        comp_threshold_db(-26.0f * s.level - 14.0f),
        comp_slope(1.0f - 1.0f / (7.0f * s.level + 1.0f)),
        makeup_db(s.volume - 0.5f * comp_slope * comp_threshold_db) {}
};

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

// The passes work on local copies of the state: the block may alias any float, so member
// state would be reloaded from memory after every sample written.
void VoiceChain::gate_pass(std::span<float> chunk, std::span<float> envelope,
                           const BlockParams& p) {
  Biquad low1 = section1, low2 = section2;
  float ms = mean_square, pk = peak, gg = gate_gain, env = level_envelope;
  std::uint64_t hold_left = hold, count = open_count;
  Recurrence rec = recurrence;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    float x = limit_sample(chunk[i]);
    track_recurrence(rec, x, p.threshold);
    if (p.low_cut_on) x = run_biquad(low2, run_biquad(low1, x));
    const float a = std::fabs(x);

    const float x2 = x * x;
    ms = smooth(ms, x2, kDetectorCoeff);
    const float decayed = pk * kDetectorCoeff;
    pk = (decayed >= a) ? decayed : a;  // a NaN peak is replaced by the input
    const float rms = std::sqrt(ms);

    const bool recurring = rec.since <= kRecurrenceSpan;
    const float target = gate_target(rms, pk, p.threshold, p.gate_on, recurring, hold_left, count);
    gg = smooth(gg, target, target > gg ? kGateAttack : kGateRelease);
    const float y = x * gg;

    const float ay = std::fabs(y);
    env = smooth(env, ay, ay > env ? kEnvelopeAttack : kEnvelopeRelease);
    chunk[i] = y;
    envelope[i] = env;
  }
  section1 = low1;
  section2 = low2;
  mean_square = ms;
  peak = pk;
  gate_gain = gg;
  level_envelope = env;
  hold = hold_left;
  open_count = count;
  recurrence = rec;
}

void VoiceChain::level_pass(std::span<float> chunk, std::span<const float> envelope,
                            const BlockParams& p) {
  // The gain exponent is constant whenever the compressor is idle (below its knee), so the
  // last power is reused: identical results, less work.
  float last_exponent = last_gain_exponent_, last_gain = last_gain_;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const float over_db =
        20.0f * std::log10(std::max(envelope[i], kEnvelopeFloor)) - p.comp_threshold_db;
    const float exponent_db = p.makeup_db - gain_reduction_db(over_db, p.comp_slope);
    if (exponent_db != last_exponent) {
      last_exponent = exponent_db;
      last_gain = std::pow(10.0f, exponent_db / 20.0f);
    }
    chunk[i] = chunk[i] * last_gain;
  }
  last_gain_exponent_ = last_exponent;
  last_gain_ = last_gain;
}

float VoiceChain::limit_pass(std::span<float> chunk) {
  float gain = limiter_gain;
  float chunk_peak = 0.0f;
  for (float& sample : chunk) {
    const float y = sample;
    const float ay = std::fabs(y);
    // Both candidates are computed so the choice needs no branch.
    const float limiting = kLimiterCeiling / ay;
    const float recovering = 1.0f + (gain - 1.0f) * kLimiterRelease;
    gain = (gain * ay > kLimiterCeiling) ? limiting : recovering;
    sample = clip_to_full_scale(y * gain);
    chunk_peak = std::max(chunk_peak, std::fabs(sample));
  }
  limiter_gain = gain;
  return chunk_peak;
}

void VoiceChain::process(std::span<float> block, const VoiceSettingsValues& settings,
                         std::atomic<float>& output_peak) {
  const BlockParams p(settings);
  std::array<float, kChunk> envelope;
  float block_peak = 0.0f;
  for (std::size_t start = 0; start < block.size(); start += kChunk) {
    const auto chunk = block.subspan(start, std::min(kChunk, block.size() - start));
    const auto chunk_envelope = std::span(envelope).first(chunk.size());
    gate_pass(chunk, chunk_envelope, p);
    level_pass(chunk, chunk_envelope, p);
    block_peak = std::max(block_peak, limit_pass(chunk));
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
