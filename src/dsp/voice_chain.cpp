#include "dsp/voice_chain.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "base/units.h"
#include "dsp/approx_math.h"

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

// A peak this many times the RMS is a tap or a click, not a voice (compared as squares).
constexpr float kTapCrestFactor = 5.6f;
constexpr float kTapCrestSquare = kTapCrestFactor * kTapCrestFactor;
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
  const float clipped = y < -1.0f ? -1.0f : (y > 1.0f ? 1.0f : y);
  return y == y ? clipped : 0.0f;
}

// Fourth-order Butterworth high-pass at 110 Hz as two cookbook sections (Q 0.5412 and 1.3066).
// The sections' coefficients never change: the gate pass takes them from here as constants,
// which leaves the processor's registers to the filter states and detectors.
constexpr Biquad kLowCut1{0.986821115f, -1.97364223f, 0.986821115f, -1.97354007f, 0.973744631f};
constexpr Biquad kLowCut2{0.994468749f, -1.9889375f, 0.994468749f, -1.9888345f, 0.989040613f};

// Transposed direct form II with the coefficients of `c` and the states of `s`.
float run_biquad(const Biquad& c, Biquad& s, float x) {
  const float y = c.b0 * x + s.s1;
  s.s1 = s.s2 + c.b1 * x - c.a1 * y;
  s.s2 = c.b2 * x - c.a2 * y;
  return y;
}

float smooth(float y, float x, float c) { return x + (y - x) * c; }

// The auto-level and volume as a static curve from the level envelope to a gain: L = 20 ·
// log10(envelope) − C, the soft knee's gain reduction r (0 below −3 dB, D · L above +3 dB,
// D · (L + 3)² / 12 between), and the gain 10^((E − r) / 20).
struct LevelCurve {
  static constexpr float kDbPerOctave = 6.02059991f;    // 20 · log10(2)
  static constexpr float kOctavesPerDb = 0.166096405f;  // 1 / kDbPerOctave

  float threshold_db;        // C
  float slope;               // D
  float makeup_db;           // E
  float makeup_gain;         // 10^(E / 20)
  float compressed_octaves;  // (E + D · C) / 6.0206 dB
  // With `level` within 0 to 1 and `volume` within ±500 dB, E − r stays within −590 dB and
  // +520 dB for any envelope the chain can make (at most 16 times what the low cut can add):
  // well inside what `gain` computes. Other settings take `exact_gain`.
  bool in_range;

  explicit LevelCurve(const VoiceSettingsValues& s)
      : threshold_db(-26.0f * s.level - 14.0f),
        slope(1.0f - 1.0f / (7.0f * s.level + 1.0f)),
        makeup_db(s.volume - 0.5f * slope * threshold_db),
        makeup_gain(std::pow(10.0f, makeup_db / 20.0f)),
        compressed_octaves(static_cast<float>(
            (double{makeup_db} + double{slope} * double{threshold_db}) / (20.0 * std::log10(2.0)))),
        in_range(s.level >= 0.0f && s.level <= 1.0f && std::fabs(s.volume) <= 500.0f) {}

  // The powers through base 2, four samples at a time: with l = log2(envelope),
  // L = 6.0206 dB · l − C, and above the knee the gain's exponent in octaves is
  // (E + D · C) / 6.0206 dB − D · l, one rounding from l. Below the knee the gain is the
  // make-up gain, bit for bit what the library's power gives.
  float gain(float envelope) const {
    const float octave = approx_log2(std::max(envelope, kEnvelopeFloor));
    const float over = kDbPerOctave * octave - threshold_db;
    const float knee = slope * (over + 3.0f) * (over + 3.0f) * (1.0f / 12.0f);
    const float exponent =
        over >= 3.0f ? compressed_octaves - slope * octave : (makeup_db - knee) * kOctavesPerDb;
    return over <= -3.0f ? makeup_gain : approx_exp2(exponent);
  }

  // The same with the library's log10 and power, for any settings (a NaN or infinite gain
  // becomes silence at the final clip).
  float exact_gain(float envelope) const {
    const float over = 20.0f * std::log10(std::max(envelope, kEnvelopeFloor)) - threshold_db;
    float reduction = 0.0f;
    if (over >= 3.0f) {
      reduction = slope * over;
    } else if (over > -3.0f) {
      reduction = slope * (over + 3.0f) * (over + 3.0f) / 12.0f;
    }
    return std::pow(10.0f, (makeup_db - reduction) / 20.0f);
  }
};

// Peaks of no earlier segment above the gate threshold: no sample can recur (|x| is at most 16).
constexpr float kNoRecurrence = std::numeric_limits<float>::infinity();

// Closes the current segment of the recurrence detector (see VoiceChain::Recurrence): the level
// a peak must reach to recur becomes the largest earlier segment peak, each times the share for
// its age. The two newest segments are left out: at least 2 ms before the sample.
void finish_segment(VoiceChain::Recurrence& r) {
  r.newest = (r.newest + 1) % VoiceChain::kSegments;
  r.segment_peaks[r.newest] = r.current_peak;
  r.current_peak = 0.0f;
  r.filled = 0;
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

// The recurrence detector over the samples of one segment, in locals. Only earlier peaks above
// the gate threshold count (a strike out of silence is not a recurrence), and the threshold is
// fixed within a block, so the level to reach is settled once per run. The counters saturate
// at the run's ends only: a run is at most one segment long, and past its span a counter's
// exact value does not matter.
class RecurrenceRun {
 public:
  RecurrenceRun(const VoiceChain::Recurrence& r, float threshold)
      : level_(r.earlier_peak > threshold ? r.earlier_peak : kNoRecurrence),
        peak_(r.current_peak),
        since_(std::min(r.since, kRecurrenceSpan + 1)),
        since_crossing_(std::min(r.since_crossing, kCrossingSpan + 1)),
        positive_(r.positive) {}

  // Takes the next input sample; true while the last recurrence is recent enough.
  bool step(float x) {
    const float a = std::fabs(x);
    const bool positive = x > 0.0f;
    // A counter restarts by a mask rather than a branch: signs and recurrences come and go
    // too irregularly for a branch to be predicted.
    since_crossing_ = (since_crossing_ + 1) & restart_unless(positive == positive_);
    positive_ = positive;
    since_ = (since_ + 1) & restart_unless(a < level_ || since_crossing_ > kCrossingSpan);
    peak_ = std::max(peak_, a);
    return since_ <= kRecurrenceSpan;
  }

  // Writes the run of `samples` samples back, closing the segment when it is full.
  void store(VoiceChain::Recurrence& r, std::size_t samples) const {
    r.current_peak = peak_;
    r.since = std::min(since_, kRecurrenceSpan + 1);
    r.since_crossing = std::min(since_crossing_, kCrossingSpan + 1);
    r.positive = positive_;
    r.filled += static_cast<std::uint32_t>(samples);
    if (r.filled == VoiceChain::kSegment) finish_segment(r);
  }

 private:
  // All ones when `keep`, else 0.
  static std::uint32_t restart_unless(bool keep) { return 0u - static_cast<std::uint32_t>(keep); }

  float level_;
  float peak_;
  std::uint32_t since_;
  std::uint32_t since_crossing_;
  bool positive_;
};

// Gate decision for one sample from the detectors' mean square and peak: updates the hold and
// open counters, returns the target gain. A closed gate opens after kOpenDelay voice-like
// samples above the threshold, and only while peaks recur. Levels are compared as squares
// (the mean square against the threshold's square, the peak's square against the crest
// factor's square times the mean square), which saves the square root of the RMS.
float gate_target(float mean_square, float peak, float threshold_square, bool gate_on,
                  bool recurring, std::uint64_t& hold, std::uint64_t& open_count) {
  if (mean_square > threshold_square) {
    open_count = (kTapCrestSquare * mean_square > peak * peak) ? open_count + 1 : 0;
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
  float threshold;         // linear RMS
  float threshold_square;  // the mean square at the threshold
  LevelCurve level;

  explicit BlockParams(const VoiceSettingsValues& s)
      : low_cut_on(s.lowCut > 0.5f),
        gate_on(s.gateOn > 0.5f),
        threshold(std::pow(10.0f, s.gate / 20.0f)),
        threshold_square(threshold * threshold),
        level(s) {}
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

VoiceChain::VoiceChain() : section1(kLowCut1), section2(kLowCut2) {}

// The passes work on local copies of the state: the block may alias any float, so member
// state would be reloaded from memory after every sample written.
void VoiceChain::gate_pass(std::span<float> chunk, std::span<float> envelope,
                           const BlockParams& p) {
  Biquad low1 = section1, low2 = section2;
  float ms = mean_square, pk = peak, gg = gate_gain, env = level_envelope;
  std::uint64_t hold_left = hold, count = open_count;
  // The chunk runs in pieces that end where the recurrence detector's segments do. The loop
  // is written out once with the low cut and once without, so that neither tests the switch
  // per sample.
  const auto run = [&](auto low_cut) {
    for (std::size_t start = 0; start < chunk.size();) {
      const std::size_t end = std::min(chunk.size(), start + (kSegment - recurrence.filled));
      RecurrenceRun rec(recurrence, p.threshold);
      for (std::size_t i = start; i < end; ++i) {
        float x = limit_sample(chunk[i]);
        const bool recurring = rec.step(x);
        if constexpr (decltype(low_cut)::value) {
          x = run_biquad(kLowCut2, low2, run_biquad(kLowCut1, low1, x));
        }

        ms = smooth(ms, x * x, kDetectorCoeff);
        const float a = std::fabs(x);
        const float decayed = pk * kDetectorCoeff;
        pk = (decayed >= a) ? decayed : a;  // a NaN peak is replaced by the input

        const float target =
            gate_target(ms, pk, p.threshold_square, p.gate_on, recurring, hold_left, count);
        gg = smooth(gg, target, target > gg ? kGateAttack : kGateRelease);
        const float y = x * gg;

        const float ay = std::fabs(y);
        env = smooth(env, ay, ay > env ? kEnvelopeAttack : kEnvelopeRelease);
        chunk[i] = y;
        envelope[i] = env;
      }
      rec.store(recurrence, end - start);
      start = end;
    }
  };
  if (p.low_cut_on) {
    run(std::true_type{});
  } else {
    run(std::false_type{});
  }
  section1 = low1;
  section2 = low2;
  mean_square = ms;
  peak = pk;
  gate_gain = gg;
  level_envelope = env;
  hold = hold_left;
  open_count = count;
}

void VoiceChain::level_pass(std::span<float> chunk, std::span<const float> envelope,
                            const BlockParams& p) {
  float* const out = chunk.data();
  const float* const env = envelope.data();
  const LevelCurve curve = p.level;  // a local copy: its fields are loaded once, not per sample
  if (!curve.in_range) {
    for (std::size_t i = 0; i < chunk.size(); ++i) out[i] *= curve.exact_gain(env[i]);
    return;
  }
  // No sample depends on another here: the compiler runs the loop four samples at a time.
#pragma omp simd
  for (std::size_t i = 0; i < chunk.size(); ++i) out[i] *= curve.gain(env[i]);
}

float VoiceChain::limit_pass(std::span<float> chunk) {
  float* const samples = chunk.data();
  float gain = limiter_gain;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const float ay = std::fabs(samples[i]);
    gain = (gain * ay > kLimiterCeiling) ? kLimiterCeiling / ay
                                         : 1.0f + (gain - 1.0f) * kLimiterRelease;
    samples[i] *= gain;
  }
  limiter_gain = gain;
  // The clip and the peak carry nothing from sample to sample: they run four at a time.
  float chunk_peak = 0.0f;
#pragma omp simd reduction(max : chunk_peak)
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const float out = clip_to_full_scale(samples[i]);
    samples[i] = out;
    chunk_peak = std::max(chunk_peak, std::fabs(out));
  }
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
