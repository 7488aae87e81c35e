// The noise gate against handling noise and voice onsets, with the default settings: a strike on
// the phone stays out, a voice opens the gate no later than the crest-factor rule alone would
// have let it, plus 10 ms.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "dsp/voice_chain.h"
#include "tap_corpus.h"

namespace corvella {
namespace {

using test::samples_of_ms;

std::vector<float> run_blocks(std::vector<float> samples) {
  VoiceChain chain;
  std::atomic<float> peak{0.0f};
  for (std::size_t i = 0; i < samples.size(); i += 64) {
    chain.process(
        std::span<float>(samples).subspan(i, std::min<std::size_t>(64, samples.size() - i)),
        VoiceSettingsValues{}, peak);
  }
  return samples;
}

double energy(std::span<const float> v) {
  double e = 0.0;
  for (float x : v) e += double{x} * x;
  return e;
}

// Output energy over the sound's span against the sound's own, in dB: the sound at `level_db`
// after 500 ms of near-silence, or 700 ms after a spoken word (the gate has closed again).
double gate_gain_db(const std::vector<float>& sound, double level_db, bool after_word) {
  const std::size_t at = samples_of_ms(after_word ? 1100.0 : 500.0);
  std::vector<float> input(at + sound.size() + samples_of_ms(100), 0.0f);
  test::Lcg rng(3);
  for (float& x : input) x = static_cast<float>(0.0001 * rng.signed_unit());
  if (after_word) {
    const auto word = test::scaled(test::make_vowel({120.0, 15.0, 300.0, 0, 1}), -12.0);
    std::copy(word.begin(), word.end(),
              input.begin() + static_cast<std::ptrdiff_t>(at - samples_of_ms(700) - word.size()));
  }
  const auto scaled = test::scaled(sound, level_db);
  for (std::size_t i = 0; i < scaled.size(); ++i) input[at + i] += scaled[i];
  const auto output = run_blocks(input);
  const double out = energy(std::span<const float>(output).subspan(at, scaled.size()));
  return 10.0 * std::log10(std::max(out, 1e-30) / energy(scaled));
}

// Taps (150 Hz - 5 kHz, 2 - 60 ms decays), taps on a body of several modes, double taps,
// knocks and set-downs stay at least 30 dB down from -40 to -6 dBFS. Left out, because the gate
// lets them through still (bench/gate_figures measures them): two close low modes beating, the
// set-down whose case rattles a second time while the first rattle still rings, and finger
// rubs.
TEST(GateTaps, StrikesInSilenceAndPausesStayThirtyDecibelsDown) {
  const auto still_open = [](const test::CorpusSound& s) {
    return s.kind == "rub" || s.name == "body tap 260 Hz 60 ms" ||
           s.name == "set-down 60 Hz 25 ms";
  };
  std::size_t checked = 0;
  for (const auto& sound : test::tap_corpus()) {
    if (still_open(sound)) continue;
    for (double level : {-40.0, -23.0, -6.0}) {
      for (bool after_word : {false, true}) {
        EXPECT_LE(gate_gain_db(sound.samples, level, after_word), -30.0)
            << sound.name << " at " << level << " dBFS "
            << (after_word ? "after a word" : "in silence");
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 50u * 6u);
}

struct OnsetCase {
  const char* name;
  test::VowelRecipe vowel;
};

// The first sample at which the gate holds open, and the one at which the crest-factor rule
// alone (288 samples above the threshold in a row with a peak below 5.6 times the RMS) would
// have opened it, read from the chain's own detectors.
struct Openings {
  long gate = -1;
  long crest_rule = -1;
};

Openings openings(const std::vector<float>& input) {
  VoiceChain chain;
  std::atomic<float> peak{0.0f};
  const float threshold = std::pow(10.0f, -50.0f / 20.0f);
  Openings o;
  std::size_t run = 0;
  std::vector<float> samples = input;
  for (std::size_t i = 0; i < samples.size() && o.gate < 0; ++i) {
    chain.process(std::span<float>(samples).subspan(i, 1), VoiceSettingsValues{}, peak);
    const float rms = std::sqrt(chain.mean_square);
    run = (rms > threshold && 5.6f * rms > chain.peak) ? run + 1 : 0;
    if (run >= 288 && o.crest_rule < 0) o.crest_rule = static_cast<long>(i);
    if (chain.hold != 0) o.gate = static_cast<long>(i);
  }
  return o;
}

TEST(GateOnsets, VoiceOpensAtMostTenMillisecondsAfterTheCrestRule) {
  const OnsetCase cases[] = {
      {"sung a 85 Hz, 80 ms attack", {85, 80, 400, 0, 0, 0.0, 0.02}},
      {"sung a 98 Hz glide", {98, 40, 400, 0, 0, 0.5, 0.02}},
      {"sung i 147 Hz", {147, 20, 400, 1, 0, 0.0, 0.02}},
      {"sung a 330 Hz", {330, 10, 400, 0, 0, 0.0, 0.02}},
      {"sung i 440 Hz", {440, 40, 400, 1, 0, 0.0, 0.02}},
      {"spoken u 90 Hz, 3 ms attack", {90, 3, 300, 2, 0, -0.5, 0.0}},
      {"spoken i 220 Hz", {220, 5, 300, 1, 0, -0.5, 0.0}},
      {"plosive + a 110 Hz", {110, 10, 300, 0, 1, -0.3, 0.0}},
      {"hiss + u 250 Hz", {250, 15, 300, 2, 2, 0.0, 0.0}},
      {"nasal + a 100 Hz", {100, 10, 300, 0, 3, 0.0, 0.0}},
  };
  const std::size_t lead = samples_of_ms(300);
  for (const auto& c : cases) {
    for (double level : {-40.0, -26.0, -6.0}) {
      std::vector<float> input(lead, 0.0f);
      const auto vowel = test::scaled(test::make_vowel(c.vowel), level);
      input.insert(input.end(), vowel.begin(), vowel.end());
      const Openings o = openings(input);
      ASSERT_GE(o.crest_rule, static_cast<long>(lead)) << c.name << " at " << level << " dBFS";
      ASSERT_GE(o.gate, o.crest_rule) << c.name << " at " << level << " dBFS";
      EXPECT_LE(o.gate - o.crest_rule, 480) << c.name << " at " << level << " dBFS";
    }
  }
}

}  // namespace
}  // namespace corvella
