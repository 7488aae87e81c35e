#include "concealer.h"

#include <algorithm>
#include <cmath>

namespace corvella::voice {

namespace {

constexpr double kRate = 48000.0;
// A continuation starts from the predictor's ringing and reaches the repeated period after this
// many samples (2 ms).
constexpr int kStartBlend = 96;
// A periodicity below this gives no periodic part at all; at kFullyVoiced and above the
// continuation starts wholly periodic.
constexpr float kUnvoiced = 0.5f;
constexpr float kFullyVoiced = 0.9f;
// The periodic share stays for this long, then gives way to noise with this time constant: a
// repeated period sounds natural for tens of milliseconds, then buzzes.
constexpr double kVoicedKeepS = 0.030;
constexpr double kVoicedFadeS = 0.080;
// Full level for 20 ms of a voiced and 10 ms of a noisy continuation, then down by 60 dB in
// 500 ms (voiced) or 350 ms (noise): a gap of a tenth of a second, which a busy Wi-Fi link or a
// stalled phone makes, stays well audible, and one of a second is silent long before its end.
constexpr double kHoldVoicedS = 0.020;
constexpr double kHoldNoiseS = 0.010;
constexpr double kFadeVoicedS = 0.500;
constexpr double kFadeNoiseS = 0.350;
constexpr float kSilentGain = 0.001f;  // -60 dB: from here on the continuation is silence
constexpr float kNoiseShare = 0.5f;
// Below this mean power (-80 dBFS) the history is silence and so is its continuation.
constexpr float kSilentPower = 1e-8f;
// The voice's envelope is measured over the last whole periods spanning at least this many
// samples (5 ms), against as many just before them.
constexpr int kEnvelopeSpan = 240;
// The fastest fall of the envelope a continuation carries on: 1 dB per millisecond, 20 dB over
// a 20 ms frame. A burst that ends abruptly measures a far steeper fall than the voice that
// follows it keeps up.
constexpr double kSteepestFallDbPerS = 1000.0;
// How far the carried-on fall takes the continuation at most: 8 dB, enough to take the tail of
// a dying syllable down into the pause after it; further, it would outrun a voice that only
// dipped and comes back before the gap ends.
constexpr float kDeepestFall = 0.4f;

// Per-sample gain that carries on the fall of the voice's envelope: the energy of the last span
// of whole periods against that of the span before it. A syllable that was dying away goes on
// dying away at its own rate (as CELT's concealment does per period) instead of sounding on at
// full level into the pause that follows it; a steady or rising voice keeps its level.
float envelope_step(const float* history, int end, int period) {
  const int span = period * ((kEnvelopeSpan + period - 1) / period);
  const float last = energy(history + end - span, span);
  const float before = energy(history + end - 2 * span, span);
  if (!(last < before) || !(before > 0.0f)) return 1.0f;
  const double step = std::pow(static_cast<double>(last) / before, 0.5 / span);
  const double steepest = std::pow(10.0, -kSteepestFallDbPerS / 20.0 / kRate);
  return static_cast<float>(std::max(step, steepest));
}

}  // namespace

void Concealer::start(const float* history, bool reuse_analysis, AnalysisScratch& scratch) {
  const int end = kHistorySpan;
  const float* recent = history + end - kPeriodWindow;
  const float power = energy(recent, kPeriodWindow) / static_cast<float>(kPeriodWindow);
  elapsed_ = 0;
  phase_ = 0;
  if (!(power > kSilentPower)) {
    gain_ = 0.0f;
    voiced_share_ = 0.0f;
    return;
  }
  if (!reuse_analysis || period_.lag < kMinPeriod) {
    period_ = find_period_backward(history, end, kPeriodWindow, kMinPeriod, kMaxPeriod, scratch);
    prediction_error_ = linear_predictor(recent, kPeriodWindow, predictor_);
  }
  const float c = std::max(period_.correlation, 0.0f);
  voiced_share_ =
      c < kUnvoiced ? 0.0f : std::min(1.0f, (c - kUnvoiced) / (kFullyVoiced - kUnvoiced));

  // The last period, its end blended into the samples before the period so that the cycle's
  // wrap continues as the voice did one period earlier.
  const int p = period_.lag;
  const int blend = std::min(p / 4, kStartBlend);
  for (int i = 0; i < p; ++i) cycle_[static_cast<std::size_t>(i)] = history[end - p + i];
  for (int j = 0; j < blend; ++j) {
    const float v = static_cast<float>(j + 1) / static_cast<float>(blend + 1);
    const float own = history[end - blend + j];
    const float earlier = history[end - p - blend + j];
    cycle_[static_cast<std::size_t>(p - blend + j)] = own + v * (earlier - own);
  }
  for (int k = 0; k < kLpcOrder; ++k) ringing_[static_cast<std::size_t>(k)] = history[end - 1 - k];
  noise_memory_.fill(0.0f);
  envelope_ = 1.0f;
  envelope_step_ = envelope_step(history, end, p);
  // Uniform excitation of the prediction error's power, 6 dB down: where the voice is not
  // periodic the continuation is a quieter breath of it rather than a hiss as loud as the voice.
  noise_scale_ = kNoiseShare * std::sqrt(std::max(prediction_error_, 0.0f) * 3.0f);  // uniform of that power

  const double hold_s = kHoldNoiseS + voiced_share_ * (kHoldVoicedS - kHoldNoiseS);
  const double fade_s = kFadeNoiseS + voiced_share_ * (kFadeVoicedS - kFadeNoiseS);
  hold_ = static_cast<int>(hold_s * kRate);
  decay_ = static_cast<float>(std::pow(10.0, -3.0 / (fade_s * kRate)));  // 60 dB over fade_s
  gain_ = 1.0f;
}

float Concealer::noise_sample() {
  noise_seed_ ^= noise_seed_ << 13;
  noise_seed_ ^= noise_seed_ >> 17;
  noise_seed_ ^= noise_seed_ << 5;
  const float white =
      noise_scale_ * (static_cast<float>(noise_seed_) * (2.0f / 4294967296.0f) - 1.0f);
  float y = white;
  for (int k = 0; k < kLpcOrder; ++k) {
    y -= predictor_[static_cast<std::size_t>(k + 1)] * noise_memory_[static_cast<std::size_t>(k)];
  }
  if (!std::isfinite(y)) {
    noise_memory_.fill(0.0f);
    return 0.0f;
  }
  std::copy_backward(noise_memory_.begin(), noise_memory_.end() - 1, noise_memory_.end());
  noise_memory_[0] = y;
  return y;
}

float Concealer::next() {
  if (gain_ == 0.0f) return 0.0f;
  const float periodic = cycle_[static_cast<std::size_t>(phase_)];
  if (++phase_ == period_.lag) phase_ = 0;
  const double t = static_cast<double>(elapsed_) / kRate;
  float voiced = voiced_share_;
  if (t > kVoicedKeepS) voiced *= static_cast<float>(std::exp(-(t - kVoicedKeepS) / kVoicedFadeS));
  const float noisy = std::sqrt(std::max(0.0f, 1.0f - voiced * voiced));
  float y = voiced * periodic + (noisy > 0.0f ? noisy * noise_sample() : 0.0f);
  if (elapsed_ < kStartBlend) {
    float r = 0.0f;
    for (int k = 0; k < kLpcOrder; ++k) {
      r -= predictor_[static_cast<std::size_t>(k + 1)] * ringing_[static_cast<std::size_t>(k)];
    }
    std::copy_backward(ringing_.begin(), ringing_.end() - 1, ringing_.end());
    ringing_[0] = r;
    const float v = static_cast<float>(elapsed_ + 1) / static_cast<float>(kStartBlend + 1);
    y = r + v * (y - r);
  }
  y *= gain_ * envelope_;
  envelope_ = std::max(envelope_ * envelope_step_, kDeepestFall);
  ++elapsed_;
  if (elapsed_ > hold_) gain_ *= decay_;
  if (gain_ * envelope_ < kSilentGain) gain_ = 0.0f;
  return y;
}

void Concealer::preview_periodic(float* out, int n) const {
  int phase = phase_;
  for (int i = 0; i < n; ++i) {
    out[i] = cycle_[static_cast<std::size_t>(phase)];
    if (++phase == period_.lag) phase = 0;
  }
}

}  // namespace corvella::voice
