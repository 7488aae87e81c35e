// Handling noise a phone used as a microphone picks up, made in code: taps on the body or the
// screen (damped resonances), double taps, knocks with a low thump, set-down thumps and finger
// rubs; and voice onsets to hold them against (vowels on a glottal pulse train, sung and
// spoken, with and without a consonant in front). Everything is deterministic (fixed seeds).
// A decay is the time a resonance takes to fall by 60 dB.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "voice_source.h"

namespace corvella::test {

inline constexpr double kCorpusRate = 48000.0;

// Small deterministic generator: uniform in [0, 1) and in [-1, 1).
class Lcg {
 public:
  explicit Lcg(std::uint32_t seed) : state_(seed) {}
  double unit() {
    state_ = state_ * 1664525u + 1013904223u;
    return static_cast<double>(state_ >> 8) / 16777216.0;
  }
  double signed_unit() { return 2.0 * unit() - 1.0; }

 private:
  std::uint32_t state_;
};

inline std::size_t samples_of_ms(double ms) {
  return static_cast<std::size_t>(ms * kCorpusRate / 1000.0);
}

// Adds a damped resonance struck at `at`: amplitude a, falling 60 dB in `decay_ms`.
inline void add_mode(std::vector<float>& out, std::size_t at, double hz, double decay_ms, double a,
                     double phase = 0.0) {
  const double per_sample = std::log(1000.0) / (decay_ms * kCorpusRate / 1000.0);
  const std::size_t length = samples_of_ms(decay_ms * 1.5);
  for (std::size_t i = 0; i < length && at + i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kCorpusRate;
    out[at + i] += static_cast<float>(a * std::exp(-per_sample * static_cast<double>(i)) *
                                      std::sin(2.0 * std::numbers::pi * hz * t + phase));
  }
}

// The contact itself: a very short burst of noise (a fingernail or a knuckle meeting the case).
inline void add_contact(std::vector<float>& out, std::size_t at, double ms, double a, Lcg& rng) {
  const std::size_t length = std::max<std::size_t>(2, samples_of_ms(ms));
  for (std::size_t i = 0; i < length && at + i < out.size(); ++i) {
    const double w =
        std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(length));
    out[at + i] += static_cast<float>(a * w * rng.signed_unit());
  }
}

inline void normalise_peak(std::vector<float>& v) {
  float peak = 0.0f;
  for (float x : v) peak = std::max(peak, std::fabs(x));
  if (peak > 0.0f) {
    for (float& x : v) x /= peak;
  }
}

struct CorpusSound {
  std::string kind;  // tap, body tap, double tap, knock, set-down, rub
  std::string name;
  std::vector<float> samples;  // peak 1
};

// One tap: the contact and one to three body modes.
struct TapRecipe {
  std::array<double, 3> hz;
  std::array<double, 3> decay_ms;
  std::array<double, 3> amplitude;
};

inline TapRecipe single_mode(double hz, double decay_ms) {
  return TapRecipe{{hz, 0.0, 0.0}, {decay_ms, 1.0, 1.0}, {1.0, 0.0, 0.0}};
}

inline std::vector<float> make_tap(const TapRecipe& r, std::uint32_t seed) {
  Lcg rng(seed);
  std::vector<float> out(samples_of_ms(120.0), 0.0f);
  add_contact(out, 0, 0.2, 0.3, rng);
  for (std::size_t m = 0; m < r.hz.size(); ++m) {
    if (r.amplitude[m] > 0.0)
      add_mode(out, 0, r.hz[m], r.decay_ms[m], r.amplitude[m], rng.unit() * 6.283);
  }
  normalise_peak(out);
  return out;
}

// A finger sliding on the case: stick-slip, a crackle of tiny clicks at irregular intervals,
// each ringing briefly in the body, swelling and fading over `ms`, over faint friction noise.
inline std::vector<float> make_rub(double ms, double click_gap_ms, double body_hz,
                                   std::uint32_t seed) {
  Lcg rng(seed);
  std::vector<float> out(samples_of_ms(ms + 40.0), 0.0f);
  const std::size_t length = samples_of_ms(ms);
  for (std::size_t at = 0; at < length;) {
    const double swell =
        std::sin(std::numbers::pi * static_cast<double>(at) / static_cast<double>(length));
    const double a = swell * (0.2 + 0.8 * rng.unit());
    add_contact(out, at, 0.05, a * 0.5, rng);
    add_mode(out, at, body_hz * (0.8 + 0.4 * rng.unit()), 1.5 + 2.0 * rng.unit(), a,
             rng.unit() * 6.283);
    at += 1 + samples_of_ms(click_gap_ms * (0.3 + 1.4 * rng.unit()));
  }
  for (std::size_t i = 0; i < length; ++i) {
    const double swell =
        std::sin(std::numbers::pi * static_cast<double>(i) / static_cast<double>(length));
    out[i] += static_cast<float>(0.01 * swell * rng.signed_unit());
  }
  normalise_peak(out);
  return out;
}

// The corpus: single taps over 150 Hz - 5 kHz with 2-60 ms decays, taps on a body with several
// modes, double taps, knocks with a low thump, set-down thumps and finger rubs.
inline std::vector<CorpusSound> tap_corpus() {
  std::vector<CorpusSound> corpus;
  std::uint32_t seed = 100;
  const auto name_of = [](const char* kind, double hz, double ms) {
    return std::string(kind) + " " + std::to_string(static_cast<int>(hz)) + " Hz " +
           std::to_string(static_cast<int>(ms)) + " ms";
  };
  for (double hz : {150.0, 240.0, 400.0, 700.0, 1200.0, 2000.0, 3300.0, 5000.0}) {
    for (double decay : {2.0, 10.0, 30.0, 60.0}) {
      corpus.push_back(
          {"tap", name_of("tap", hz, decay), make_tap(single_mode(hz, decay), ++seed)});
    }
  }
  const std::array<TapRecipe, 6> bodies = {{
      {{{330, 870, 2100}}, {{40, 20, 8}}, {{1.0, 0.7, 0.4}}},
      {{{520, 1350, 3100}}, {{60, 25, 10}}, {{0.6, 1.0, 0.5}}},
      {{{180, 760, 1900}}, {{60, 30, 12}}, {{1.0, 0.5, 0.3}}},
      {{{1100, 1170, 4200}}, {{50, 45, 6}}, {{1.0, 0.9, 0.3}}},  // two close modes beat
      {{{260, 290, 640}}, {{60, 60, 20}}, {{1.0, 0.8, 0.3}}},
      {{{2400, 3700, 5000}}, {{15, 10, 5}}, {{1.0, 0.8, 0.6}}},
  }};
  for (const TapRecipe& r : bodies) {
    corpus.push_back(
        {"body tap", name_of("body tap", r.hz[0], r.decay_ms[0]), make_tap(r, ++seed)});
  }
  // Double taps: the second 60-250 ms after the first, from half to 1.3 times as strong.
  const std::array<std::array<double, 4>, 6> doubles = {{
      {700, 30, 60, 1.0},
      {1200, 10, 90, 0.5},
      {240, 60, 120, 1.3},
      {2000, 30, 150, 0.8},
      {400, 60, 200, 1.0},
      {3300, 10, 250, 1.2},
  }};
  for (const auto& d : doubles) {
    auto first = make_tap(single_mode(d[0], d[1]), ++seed);
    const auto second = make_tap(single_mode(d[0] * 1.03, d[1]), ++seed);
    const std::size_t gap = samples_of_ms(d[2]);
    first.resize(gap + second.size(), 0.0f);
    for (std::size_t i = 0; i < second.size(); ++i)
      first[gap + i] += static_cast<float>(d[3]) * second[i];
    normalise_peak(first);
    corpus.push_back({"double tap", name_of("double tap", d[0], d[2]), std::move(first)});
  }
  // Knuckle knocks on a table with the phone on it: a low thump under a wooden mid resonance.
  const std::array<std::array<double, 4>, 4> knocks = {{
      {80, 60, 450, 25},
      {110, 50, 700, 40},
      {95, 60, 900, 15},
      {130, 40, 380, 60},
  }};
  for (const auto& k : knocks) {
    Lcg rng(++seed);
    std::vector<float> out(samples_of_ms(150.0), 0.0f);
    add_contact(out, 0, 0.5, 0.2, rng);
    add_mode(out, 0, k[0], k[1], 1.0, -std::numbers::pi / 2.0);
    add_mode(out, samples_of_ms(0.3), k[2], k[3], 0.6, rng.unit() * 6.283);
    normalise_peak(out);
    corpus.push_back({"knock", name_of("knock", k[0], k[1]), std::move(out)});
  }
  // Setting the phone down: a soft low thump (the hand lets go over a few milliseconds), then
  // the case rattling once or twice on the table.
  const std::array<std::array<double, 4>, 4> set_downs = {{
      {60, 25, 1800, 30},
      {90, 40, 2600, 45},
      {120, 20, 1300, 25},
      {70, 35, 3500, 60},
  }};
  for (const auto& s : set_downs) {
    Lcg rng(++seed);
    std::vector<float> out(samples_of_ms(200.0), 0.0f);
    const std::size_t press = samples_of_ms(s[1]);
    for (std::size_t i = 0; i < press; ++i) {
      const double u = static_cast<double>(i) / static_cast<double>(press);
      out[i] += static_cast<float>(std::sin(std::numbers::pi * u));  // the pressure bump
    }
    add_mode(out, press / 4, s[0], 40.0, 0.5);
    add_contact(out, samples_of_ms(s[3]), 0.3, 0.4, rng);
    add_mode(out, samples_of_ms(s[3]), s[2], 12.0, 0.4, rng.unit() * 6.283);
    add_mode(out, samples_of_ms(s[3] * 1.6), s[2] * 1.1, 8.0, 0.2, rng.unit() * 6.283);
    normalise_peak(out);
    corpus.push_back({"set-down", name_of("set-down", s[0], s[1]), std::move(out)});
  }
  // Finger rubs: length, mean gap between stick-slip clicks, body resonance.
  const std::array<std::array<double, 3>, 4> rubs = {{
      {150, 1.5, 2500},
      {300, 3.0, 1200},
      {400, 0.8, 3500},
      {250, 5.0, 700},
  }};
  for (const auto& r : rubs) {
    corpus.push_back({"rub", name_of("rub", r[2], r[0]), make_rub(r[0], r[1], r[2], ++seed)});
  }
  return corpus;
}

// A vowel on a glottal pulse train: fundamental `f0` (gliding by `glide` octaves per second,
// with 5.5 Hz vibrato of `vibrato` relative depth), rising to full strength over `attack_ms`,
// held for `ms`, through the first three formants of /a/, /i/ or /u/ (vowel 0, 1, 2). An optional
// consonant in front: 1 a plosive burst with 25 ms of aspiration, 2 a 60 ms /s/-like hiss,
// 3 a 40 ms nasal murmur. Peak 1.
struct VowelRecipe {
  double f0;
  double attack_ms;
  double ms = 400.0;
  int vowel = 0;
  int consonant = 0;
  double glide = 0.0;
  double vibrato = 0.0;
};

inline std::vector<float> make_vowel(const VowelRecipe& v, std::uint32_t seed = 5) {
  static constexpr double kFormants[3][3] = {
      {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}};
  static constexpr double kBandwidths[3] = {60, 90, 120};
  Lcg rng(seed);
  const std::size_t lead = v.consonant == 0 ? 0
                                            : samples_of_ms(v.consonant == 2   ? 60.0
                                                            : v.consonant == 3 ? 40.0
                                                                               : 30.0);
  std::vector<float> out(lead + samples_of_ms(v.ms), 0.0f);
  std::array<Resonator, 3> f{Resonator(kCorpusRate), Resonator(kCorpusRate),
                             Resonator(kCorpusRate)};
  double phase = 0.0, previous_flow = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kCorpusRate;
    double consonant = 0.0;
    if (i < lead) {
      const double u = static_cast<double>(i) / static_cast<double>(lead);
      if (v.consonant == 1) {
        consonant = (i < samples_of_ms(4.0) ? 0.8 : 0.15 * (1.0 - u)) * rng.signed_unit();
      } else if (v.consonant == 2) {
        consonant = 0.25 * std::sin(std::numbers::pi * std::min(1.0, u * 3.0)) * rng.signed_unit();
      }
    }
    double voiced = 0.0;
    if (i >= lead || v.consonant == 3) {
      const double tv = i >= lead ? static_cast<double>(i - lead) / kCorpusRate : 0.0;
      const double hz = v.f0 * std::pow(2.0, v.glide * t) *
                        (1.0 + v.vibrato * std::sin(2.0 * std::numbers::pi * 5.5 * t));
      phase += hz / kCorpusRate;
      phase -= std::floor(phase);
      const double flow = glottal_flow(phase);
      const double rise = i >= lead ? std::min(1.0, (tv * 1000.0) / std::max(v.attack_ms, 0.01))
                                    : 0.3;  // a nasal murmur runs at a third of the vowel
      voiced = (flow - previous_flow) * 40.0 * rise * rise;
      previous_flow = flow;
    }
    double y = voiced;
    for (int k = 0; k < 3; ++k) y = f[k].process(y, kFormants[v.vowel][k], kBandwidths[k]);
    out[i] = static_cast<float>(y + consonant);
  }
  normalise_peak(out);
  return out;
}

inline std::vector<float> scaled(std::vector<float> v, double peak_db) {
  const auto g = static_cast<float>(std::pow(10.0, peak_db / 20.0));
  for (float& x : v) x *= g;
  return v;
}

}  // namespace corvella::test
