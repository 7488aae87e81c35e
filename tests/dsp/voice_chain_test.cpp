#include "dsp/voice_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "tap_corpus.h"
#include "test_signals.h"

namespace corvella {
namespace {

using test::sine;
using test::voice_like;

// The chain written out as plainly as possible, sample by sample, in 32-bit float.
class ReferenceChain {
 public:
  float run(float x, const VoiceSettingsValues& s) {
    const float thr = std::pow(10.0f, s.gate / 20.0f);
    const float C = -26.0f * s.level - 14.0f;
    const float D = 1.0f - 1.0f / (7.0f * s.level + 1.0f);
    const float E = s.volume - 0.5f * D * C;
    track_recurrence(x, thr);
    if (s.lowCut > 0.5f) x = biquad(1, biquad(0, x));
    const float a = std::fabs(x);
    ms = x * x + (ms - x * x) * 0.997399211f;
    pk = std::max(pk * 0.997399211f, a);
    const float rms = std::sqrt(ms);
    float target = 0.0f;
    if (rms > thr) {
      open = (5.6f * rms > pk) ? open + 1 : 0;
      if (s.gateOn > 0.5f && hold == 0) {
        if (open >= 288 && since <= 624) {
          hold = 5760;
          target = 1.0f;
        }
      } else {
        hold = 5760;
        target = 1.0f;
      }
    } else {
      open = 0;
      if (s.gateOn > 0.5f) {
        if (hold > 0) {
          --hold;
          target = 1.0f;
        }
      } else {
        hold = 5760;
        target = 1.0f;
      }
    }
    gg = target + (gg - target) * (target > gg ? 0.979382157f : 0.999652863f);
    float y = x * gg;
    env = std::fabs(y) + (env - std::fabs(y)) * (std::fabs(y) > env ? 0.993079603f : 0.999861121f);
    const float L = 20.0f * std::log10(std::max(env, 0.000001f)) - C;
    float r = 0.0f;
    if (L >= 3.0f) {
      r = D * L;
    } else if (L > -3.0f) {
      r = D * (L + 3.0f) * (L + 3.0f) / 12.0f;
    }
    y = y * std::pow(10.0f, (E - r) / 20.0f);
    if (lg * std::fabs(y) > 0.891f) {
      lg = 0.891f / std::fabs(y);
    } else {
      lg = 1.0f + (lg - 1.0f) * 0.999739647f;
    }
    return std::clamp(y * lg, -1.0f, 1.0f);
  }

  float gate_gain() const { return gg; }

 private:
  float biquad(int k, float x) {
    static constexpr float c[2][5] = {
        {0.986821115f, -1.97364223f, 0.986821115f, -1.97354007f, 0.973744631f},
        {0.994468749f, -1.9889375f, 0.994468749f, -1.9888345f, 0.989040613f}};
    const float y = c[k][0] * x + state[k][0];
    state[k][0] = state[k][1] + c[k][1] * x - c[k][3] * y;
    state[k][1] = c[k][2] * x - c[k][4] * y;
    return y;
  }

  // A peak recurs when it reaches the peak of one of the 48-sample segments finished 2 to 15
  // segments before the current one times a share of 0.851138 (-1.4 dB) for the 2nd, falling
  // by 0.977237 (-0.2 dB) per segment further back, within 96 samples of the input's last
  // change of sign; the gate opens only within 624 samples of that.
  void track_recurrence(float x, float thr) {
    const float a = std::fabs(x);
    since_crossing = ((x > 0.0f) != positive) ? 0 : since_crossing + 1;
    positive = x > 0.0f;
    since = (earlier > thr && a >= earlier && since_crossing <= 96) ? 0 : since + 1;
    segment_max = std::max(segment_max, a);
    if (++filled < 48) return;
    segments.push_back(segment_max);
    segment_max = 0.0f;
    filled = 0;
    earlier = 0.0f;
    float share = 0.851138f;
    for (std::size_t k = 2; k < 16 && k < segments.size(); ++k) {
      earlier = std::max(earlier, share * segments[segments.size() - 1 - k]);
      share *= 0.977237f;
    }
  }

  std::vector<float> segments;
  float segment_max = 0.0f, earlier = 0.0f;
  std::size_t filled = 0;
  std::uint64_t since = 1u << 30;
  std::uint64_t since_crossing = 1u << 30;
  bool positive = false;
  std::uint64_t hold = 0, open = 0;
  float state[2][2] = {};
  float ms = 0.0f, pk = 0.0f, gg = 0.0f, env = 0.0f, lg = 1.0f;
};

VoiceSettingsValues settings_with(float volume, float gate, float level, float gate_on,
                                  float low_cut) {
  return VoiceSettingsValues{volume, gate, level, gate_on, low_cut, 20.0f};
}

// Runs `input` through `chain` one sample per block, calling `observe(index, output)` after each.
template <typename Observe>
void run_per_sample(VoiceChain& chain, const std::vector<float>& input,
                    const VoiceSettingsValues& s, Observe observe) {
  std::atomic<float> peak{0.0f};
  for (std::size_t i = 0; i < input.size(); ++i) {
    float x = input[i];
    chain.process(std::span<float>(&x, 1), s, peak);
    observe(i, x);
  }
}

std::vector<float> run_blocks(VoiceChain& chain, std::vector<float> samples,
                              const VoiceSettingsValues& s, std::size_t block = 256) {
  std::atomic<float> peak{0.0f};
  for (std::size_t i = 0; i < samples.size(); i += block) {
    chain.process(std::span<float>(samples).subspan(i, std::min(block, samples.size() - i)), s,
                  peak);
  }
  return samples;
}

bool all_states_finite(const VoiceChain& c) {
  for (float v : {c.section1.s1, c.section1.s2, c.section2.s1, c.section2.s2, c.mean_square,
                  c.gate_gain, c.peak, c.level_envelope, c.limiter_gain}) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

double rms_of(const std::vector<float>& v, std::size_t from) {
  double sum = 0.0;
  for (std::size_t i = from; i < v.size(); ++i) sum += static_cast<double>(v[i]) * v[i];
  return std::sqrt(sum / static_cast<double>(v.size() - from));
}

TEST(VoiceSettings, LoadReturnsWhatWasStoredFieldByField) {
  VoiceSettings cells;
  const VoiceSettingsValues fresh = cells.load();
  EXPECT_EQ(fresh.volume, 6.0f);
  EXPECT_EQ(fresh.gate, -50.0f);
  EXPECT_EQ(fresh.level, 0.6f);
  EXPECT_EQ(fresh.gateOn, 1.0f);
  EXPECT_EQ(fresh.lowCut, 1.0f);
  EXPECT_EQ(fresh.reverb, 20.0f);
  cells.store({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f});
  const VoiceSettingsValues v = cells.load();
  EXPECT_EQ((std::array{v.volume, v.gate, v.level, v.gateOn, v.lowCut, v.reverb}),
            (std::array{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}));
}

// Strikes, rings and vowels of the tap corpus at seeded levels (-40 to -6 dBFS) and spacings,
// over near-silence: what the gate must keep out and what it must let in.
std::vector<float> seeded_taps_and_vowels(std::size_t n, std::uint32_t seed) {
  test::Lcg rng(seed);
  std::vector<float> out(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(1e-4 * rng.signed_unit());
  const auto corpus = test::tap_corpus();
  for (std::size_t at = 2400; at < n;) {
    const double level_db = -40.0 + 34.0 * rng.unit();
    std::vector<float> sound;
    if (rng.unit() < 0.3) {
      test::VowelRecipe vowel{90.0 + 250.0 * rng.unit(), 2.0 + 40.0 * rng.unit(), 300.0};
      vowel.vowel = static_cast<int>(rng.unit() * 3.0);
      vowel.consonant = static_cast<int>(rng.unit() * 4.0);
      sound = test::make_vowel(vowel, seed);
    } else {
      sound =
          corpus[static_cast<std::size_t>(rng.unit() * static_cast<double>(corpus.size()))].samples;
    }
    sound = test::scaled(std::move(sound), level_db);
    for (std::size_t i = 0; i < sound.size() && at + i < n; ++i) out[at + i] += sound[i];
    at += sound.size() + test::samples_of_ms(50.0 + 400.0 * rng.unit());
  }
  return out;
}

// Every setting combination, switched between blocks of changing size, must give the plain
// per-sample algorithm's output (the library's square root, log10 and power in 32-bit float)
// to within a few float steps: over voice and over-range samples up to 16 with the settings
// switching, within 2e-6 of full scale; over seeded taps and vowels at the default settings,
// within 5e-7. The gate must decide exactly as the plain rule does: its gain is the same bit
// for bit after every block. (The chain compares squares where the plain rule takes a root and
// computes the auto-level's powers with its own polynomials. Measured against a level stage in
// double precision: the chain 1.0e-6 and the plain algorithm 9.5e-7 away at a volume of 36 dB
// and level 1, both 1.2e-7 at the defaults; the limiter carries one sample's gain into the
// next, so two such errors can add.)
TEST(VoiceChain, MatchesPlainAlgorithmWithinAFewFloatSteps) {
  const std::vector<VoiceSettingsValues> table = {
      settings_with(6, -50, 0.6f, 1, 1),  settings_with(-12, -80, 0, 1, 0),
      settings_with(36, -20, 1, 0, 1),    settings_with(12, -40, 0.3f, 0, 0),
      settings_with(0, -60, 0.85f, 1, 1), settings_with(20, -30, 0.6f, 1, 0),
  };
  std::vector<float> input = voice_like(48000 * 6, 0.5);
  for (std::size_t i = 100000; i < 100050; ++i) input[i] *= 30.0f;  // hot float input
  input[150000] = 1.0f;
  input[150001] = -1.0f;
  // A second of near-silence with a ringing tap in it: the gate must stay closed for the tap.
  for (std::size_t i = 200000; i < 248000; ++i) {
    const double t = static_cast<double>(i - 230000) / 48000.0;
    const double ring = 0.3 * std::exp(-t / 0.008) * std::sin(6283.2 * t);
    input[i] = i < 230000 ? 0.0f : static_cast<float>(ring);
  }
  for (std::uint32_t seed : {11u, 12u}) {
    const auto more = seeded_taps_and_vowels(48000 * 4, seed);
    input.insert(input.end(), more.begin(), more.end());
  }

  VoiceChain chain;
  ReferenceChain reference;
  std::atomic<float> peak{0.0f};
  const std::size_t sizes[] = {256, 1, 64, 100, 17, 255};
  std::size_t pos = 0;
  constexpr std::size_t kSwitching = 48000 * 6;  // then the seeded part, at the defaults
  float worst = 0.0f;
  for (std::size_t block = 0; pos < input.size(); ++block) {
    const bool switching = pos < kSwitching;
    const VoiceSettingsValues& s = switching ? table[(block / 40) % table.size()] : table[0];
    const float bound = switching ? 2e-6f : 5e-7f;
    const std::size_t n = std::min(sizes[block % 6], input.size() - pos);
    std::vector<float> expected(input.begin() + static_cast<std::ptrdiff_t>(pos),
                                input.begin() + static_cast<std::ptrdiff_t>(pos + n));
    for (float& x : expected) x = reference.run(x, s);
    chain.process(std::span<float>(input).subspan(pos, n), s, peak);
    for (std::size_t i = 0; i < n; ++i) {
      const float difference = std::fabs(input[pos + i] - expected[i]);
      worst = std::max(worst, difference);
      ASSERT_LE(difference, bound) << "sample " << pos + i;
    }
    ASSERT_EQ(std::bit_cast<std::uint32_t>(chain.gate_gain),
              std::bit_cast<std::uint32_t>(reference.gate_gain()))
        << "after sample " << pos + n;
    pos += n;
  }
  char worst_text[32];
  std::snprintf(worst_text, sizeof worst_text, "%.3g", static_cast<double>(worst));
  RecordProperty("worst_difference", worst_text);
}

TEST(VoiceChain, RaisesOutputPeakToTheBlockMaximumOnly) {
  VoiceChain chain;
  std::atomic<float> peak{0.0f};
  std::vector<float> loud = voice_like(4800, 0.5);
  chain.process(loud, VoiceSettingsValues{}, peak);
  float block_max = 0.0f;
  for (float v : loud) block_max = std::max(block_max, std::fabs(v));
  ASSERT_GT(block_max, 0.0f);
  EXPECT_EQ(peak.load(), block_max);

  std::vector<float> silence(256, 0.0f);
  chain.process(silence, VoiceSettingsValues{}, peak);
  EXPECT_EQ(peak.load(), block_max);  // a quieter block never lowers the meter
}

TEST(AtomicPeakMax, KeepsTheLargestValueAcrossThreads) {
  std::atomic<float> cell{0.25f};
  atomic_peak_max(cell, 0.125f);
  EXPECT_EQ(cell.load(), 0.25f);
  atomic_peak_max(cell, 0.5f);
  EXPECT_EQ(cell.load(), 0.5f);

  cell.store(0.0f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cell, t] {
      for (int i = 0; i < 20000; ++i) atomic_peak_max(cell, static_cast<float>(i * 4 + t) * 1e-5f);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cell.load(), static_cast<float>(19999 * 4 + 3) * 1e-5f);
}

// Gate on, low cut off so the detector sees the sine directly.
TEST(VoiceChainGate, OpensAfter288VoiceSamplesAndHolds5760) {
  const auto s = settings_with(6, -50, 0.6f, 1, 0);
  const float thr = std::pow(10.0f, -50.0f / 20.0f);
  std::vector<float> input(1000, 0.0f);
  const auto tone = sine(9600, 200.0, 0.1);
  input.insert(input.end(), tone.begin(), tone.end());
  input.resize(input.size() + 12000, 0.0f);

  std::vector<float> out, gain, rms;
  std::vector<std::uint64_t> count, hold;
  VoiceChain chain;
  run_per_sample(chain, input, s, [&](std::size_t, float y) {
    out.push_back(y);
    gain.push_back(chain.gate_gain);
    rms.push_back(std::sqrt(chain.mean_square));
    count.push_back(chain.open_count);
    hold.push_back(chain.hold);
  });

  const auto opened = static_cast<std::size_t>(
      std::find_if(hold.begin(), hold.end(), [](auto h) { return h != 0; }) - hold.begin());
  ASSERT_LT(opened, input.size());
  ASSERT_GE(opened, 1000u + 287u);
  EXPECT_EQ(hold[opened], 5760u);
  for (std::size_t k = 0; k < 288; ++k) {
    const std::size_t i = opened - 287 + k;
    EXPECT_EQ(count[i], k + 1) << "sample " << i;
    EXPECT_GT(rms[i], thr);
  }
  EXPECT_EQ(count[opened - 288], 0u);
  for (std::size_t i = 0; i < opened; ++i) ASSERT_EQ(out[i], 0.0f) << "sample " << i;
  EXPECT_NE(out[opened], 0.0f);

  // Hold: counted from the first sample at or below the threshold after the tone.
  std::size_t quiet = 1000 + tone.size();
  while (rms[quiet] > thr) ++quiet;
  EXPECT_GT(gain[quiet], 0.999f);
  for (std::size_t i = quiet; i < quiet + 5760; ++i) {
    ASSERT_GE(gain[i], gain[i - 1]) << "gate released early at " << i - quiet;
  }
  EXPECT_EQ(hold[quiet + 5759], 0u);
  EXPECT_LT(gain[quiet + 5760], gain[quiet + 5759]);
  EXPECT_NEAR(gain[quiet + 5760 + 2880], std::exp(-1.0f) * gain[quiet + 5759], 1e-3);
}

// Clicks every 400 samples: loud enough to lift the RMS far above the threshold, but every click
// has a crest factor above 5.6, so the open count restarts and the gate never opens.
TEST(VoiceChainGate, TapsNeverOpenIt) {
  std::vector<float> input(96000, 0.0f);
  for (std::size_t i = 0; i < input.size(); i += 400) input[i] = (i / 400) % 2 ? 0.5f : -0.5f;
  const auto s = settings_with(6, -50, 0.6f, 1, 0);
  const float thr = std::pow(10.0f, -50.0f / 20.0f);
  VoiceChain chain;
  float max_rms = 0.0f;
  run_per_sample(chain, input, s, [&](std::size_t i, float y) {
    max_rms = std::max(max_rms, std::sqrt(chain.mean_square));
    ASSERT_EQ(y, 0.0f) << "sample " << i;
    ASSERT_EQ(chain.hold, 0u);
    if (input[i] != 0.0f) {
      ASSERT_EQ(chain.open_count, 0u) << "sample " << i;
    }
  });
  EXPECT_GT(max_rms, 10.0f * thr);
  EXPECT_EQ(chain.gate_gain, 0.0f);
}

TEST(VoiceChainGate, OffConvergesToUnityWithOneMillisecondAttack) {
  const auto s = settings_with(6, -50, 0.6f, 0, 1);
  for (float start : {0.0f, 0.3f, 0.9f}) {
    VoiceChain chain;
    chain.gate_gain = start;
    std::vector<float> gains;
    run_per_sample(chain, std::vector<float>(2000, 0.0f), s,
                   [&](std::size_t, float) { gains.push_back(chain.gate_gain); });
    EXPECT_NEAR(gains[47], 1.0 - (1.0 - start) * std::exp(-1.0), 1e-4) << "from " << start;
    // Float rounding stalls the smoother some 24 ulps short of 1.
    EXPECT_NEAR(gains.back(), 1.0f, 2e-6f) << "from " << start;
  }
}

TEST(VoiceChainGate, SilenceStaysSilentWhileTheGainReleases) {
  const auto s = settings_with(6, -50, 0.6f, 1, 1);
  VoiceChain chain;
  chain.gate_gain = 1.0f;
  float previous = 1.0f;
  std::vector<float> gains;
  run_per_sample(chain, std::vector<float>(6000, 0.0f), s, [&](std::size_t i, float y) {
    ASSERT_EQ(y, 0.0f);
    ASSERT_LT(chain.gate_gain, previous) << "sample " << i;
    previous = chain.gate_gain;
    gains.push_back(chain.gate_gain);
  });
  EXPECT_NEAR(gains[2879], std::exp(-1.0), 1e-3);  // 60 ms release
}

// Static curve: gain = volume + make-up - r(L), soft knee 6 dB wide, with L the settled envelope's
// level over the threshold. Measured per sample on a settled 1 kHz sine with the gate and low cut
// off and the volume low enough to keep the limiter idle.
TEST(VoiceChainCompressor, SettledSineFollowsTheStaticCurve) {
  constexpr float kVolume = -12.0f;
  for (float level : {0.0f, 0.6f, 1.0f}) {
    const double C = -26.0 * level - 14.0;
    const double D = 1.0 - 1.0 / (7.0 * level + 1.0);
    const double E = kVolume - 0.5 * D * C;
    const auto static_gain_db = [&](double over) {
      const double r = over <= -3.0  ? 0.0
                       : over >= 3.0 ? D * over
                                     : D * (over + 3.0) * (over + 3.0) / 12.0;
      return E - r;
    };
    for (double aimed_over : {-10.0, -2.0, 0.0, 2.0, 10.0}) {
      const double amplitude = std::pow(10.0, (aimed_over + C) / 20.0);
      const auto s = settings_with(kVolume, -50, level, 0, 0);
      const auto in = sine(96000 + 48, 1000.0, amplitude);
      VoiceChain chain;
      run_blocks(chain, std::vector<float>(in.begin(), in.end() - 48), s);
      const std::vector<float> last_period(in.end() - 48, in.end());
      run_per_sample(chain, last_period, s, [&](std::size_t i, float y) {
        const float x = last_period[i];
        if (std::fabs(x) < 0.5 * amplitude) return;
        const double over = db(chain.level_envelope) - C;
        ASSERT_NEAR(over, aimed_over, 1.0);  // settled where aimed: same side of the knee
        EXPECT_NEAR(db(y / x), static_gain_db(over), 0.01)
            << "level " << level << ", " << over << " dB over the threshold";
      });
      EXPECT_NEAR(chain.limiter_gain, 1.0f, 1e-6f);
    }
  }
}

TEST(VoiceChainLimiter, CeilingAndFinalClamp) {
  // 60 dB of volume without compression: a full-scale sample is 1000 before the limiter.
  const auto s = settings_with(60, -50, 0, 0, 0);
  for (float sign : {1.0f, -1.0f}) {
    VoiceChain chain;
    chain.gate_gain = 1.0f;
    std::atomic<float> peak{0.0f};
    std::vector<float> block = {sign * 1.0f, sign * 0.999f};
    chain.process(block, s, peak);
    // The gain that limits a sample is 0.891 / |y|, so the sample lands on the ceiling to
    // within the rounding of that division.
    EXPECT_NEAR(block[0], sign * 0.891f, 1.5e-7f);
    // The next sample passes the test with the old gain, gets the recovered (larger) gain and
    // would come out at about 1.15: the final clamp stops it at full scale.
    EXPECT_EQ(block[1], sign * 1.0f);
  }
}

TEST(VoiceChainLimiter, LoudInputStaysWithinFullScale) {
  const auto s = settings_with(36, -80, 0, 0, 1);
  VoiceChain chain;
  const auto out = run_blocks(chain, voice_like(48000 * 3, 1.0), s);
  std::size_t above_ceiling = 0;
  for (float y : out) {
    ASSERT_LE(std::fabs(y), 1.0f);
    if (std::fabs(y) > 0.8911f) ++above_ceiling;
  }
  EXPECT_GT(above_ceiling, 0u);  // recovery lets samples past 0.891; the clamp still holds
}

TEST(VoiceChainLowCut, MagnitudeResponse) {
  struct Case {
    double hz;
    double expected_db;
    double tolerance_db;
  };
  for (const Case c : {Case{110.0, -3.01, 0.1}, Case{55.0, -24.1, 0.3}, Case{1000.0, 0.0, 0.01},
                       Case{3000.0, 0.0, 0.01}}) {
    // Level 0 and volume 0 make the rest of the chain unity gain once the gate is settled open.
    const auto s = settings_with(0, -50, 0, 0, 1);
    VoiceChain chain;
    chain.gate_gain = 1.0f;
    const auto in = sine(96000, c.hz, 0.5);
    const auto out = run_blocks(chain, in, s);
    EXPECT_NEAR(db(rms_of(out, 48000) / rms_of(in, 48000)), c.expected_db, c.tolerance_db)
        << c.hz << " Hz";
  }
}

// Plain transposed-direct-form-II cascade to follow the chain's filter states.
struct PlainCascade {
  Biquad a, b;
  void run(const std::vector<float>& xs) {
    for (float x : xs) step(b, step(a, x));
  }
  static float step(Biquad& q, float x) {
    const float y = q.b0 * x + q.s1;
    q.s1 = q.s2 + q.b1 * x - q.a1 * y;
    q.s2 = q.b2 * x - q.a2 * y;
    return y;
  }
};

TEST(VoiceChainLowCut, SwitchingOffFreezesTheFilterAndOnResumesIt) {
  const auto on = settings_with(6, -50, 0.6f, 1, 1);
  const auto off = settings_with(6, -50, 0.6f, 1, 0);
  const auto signal = voice_like(3000, 0.4);
  const std::vector<float> first(signal.begin(), signal.begin() + 1000);
  const std::vector<float> middle(signal.begin() + 1000, signal.begin() + 2000);
  const std::vector<float> last(signal.begin() + 2000, signal.end());

  VoiceChain chain;
  PlainCascade plain{chain.section1, chain.section2};
  run_blocks(chain, first, on);
  const Biquad frozen1 = chain.section1, frozen2 = chain.section2;
  ASSERT_NE(frozen1.s1, 0.0f);
  run_blocks(chain, middle, off);
  EXPECT_EQ(chain.section1.s1, frozen1.s1);
  EXPECT_EQ(chain.section1.s2, frozen1.s2);
  EXPECT_EQ(chain.section2.s1, frozen2.s1);
  EXPECT_EQ(chain.section2.s2, frozen2.s2);
  run_blocks(chain, last, on);

  plain.run(first);
  plain.run(last);  // the samples that went by with the filter off never reached it
  EXPECT_EQ(chain.section1.s1, plain.a.s1);
  EXPECT_EQ(chain.section1.s2, plain.a.s2);
  EXPECT_EQ(chain.section2.s1, plain.b.s1);
  EXPECT_EQ(chain.section2.s2, plain.b.s2);
}

// One corrupt sample (from a phone or a file) must neither escape as a bad output sample nor
// leave the chain's states broken: after a while the chain sounds as if it had been silence.
TEST(VoiceChainRobustness, NonFiniteOrHugeInputSampleIsContained) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const auto s = VoiceSettingsValues{};
  const auto clean = voice_like(48000 * 3, 0.3);
  constexpr std::size_t kBad = 24000 + 40;  // inside a syllable
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 3e38f, -3e38f, 1e10f}) {
    auto corrupt = clean;
    corrupt[kBad] = bad;
    auto zeroed = clean;
    zeroed[kBad] = 0.0f;
    VoiceChain hit, calm;
    const auto out = run_blocks(hit, corrupt, s);
    const auto expected = run_blocks(calm, zeroed, s);
    for (std::size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(std::isfinite(out[i]) && std::fabs(out[i]) <= 1.0f)
          << "input " << bad << ", sample " << i << " = " << out[i];
    }
    EXPECT_TRUE(all_states_finite(hit)) << "input " << bad;
    float worst = 0.0f;
    for (std::size_t i = out.size() - 48000; i < out.size(); ++i) {
      worst = std::max(worst, std::fabs(out[i] - expected[i]));
    }
    EXPECT_LT(worst, 1e-4f) << "input " << bad;
  }
}

TEST(VoiceChainRobustness, WildSettingsStillGiveFiniteFullScaleOutput) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const std::vector<VoiceSettingsValues> table = {
      settings_with(kNaN, -50, 0.6f, 1, 1), settings_with(kInf, -50, 0.6f, 0, 1),
      settings_with(1000, -50, 0.6f, 0, 1), settings_with(6, -50, kNaN, 0, 1),
      settings_with(6, -50, kInf, 0, 1),    settings_with(6, kNaN, 0.6f, 1, 1),
  };
  for (std::size_t k = 0; k < table.size(); ++k) {
    VoiceChain chain;
    const auto out = run_blocks(chain, voice_like(24000, 0.3), table[k]);
    for (float y : out) ASSERT_TRUE(std::isfinite(y) && std::fabs(y) <= 1.0f) << "case " << k;
    EXPECT_TRUE(all_states_finite(chain)) << "case " << k;
    // The states survive: normal settings afterwards give normal output.
    const auto after = run_blocks(chain, voice_like(48000, 0.3), VoiceSettingsValues{});
    EXPECT_GT(rms_of(after, 24000), 0.01) << "case " << k;
  }
}

}  // namespace
}  // namespace corvella
