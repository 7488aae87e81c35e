// What the noise gate does with handling noise and with voice, run through the voice chain as
// `--process` runs it (a fresh chain, default settings, 64-sample blocks):
//   taps     every sound of the tap corpus (tests/dsp/tap_corpus.h) and recorded drum hits (if
//            hydrogen-data is installed) at -40 to -6 dBFS peak, in silence and in a pause
//            between words: output energy over the sound's span against its input energy
//   onsets   how long after the start of a vowel (sung and spoken cases, with and without a
//            consonant in front, -40 to -6 dBFS) the gate gain first reaches one half
//   speech   ten minutes of espeak-ng speech (gate_speech.f32 beside the program, made by the
//            build target gate_figures_speech) and 40 s of sung glides: with --against, the difference from a saved run
//   cost     not here: bench/dsp_bench measures the chain per block
//
// Usage: gate_figures [--save DIR] [--against DIR]
//   --save DIR     writes this run's outputs and open times to DIR (for a later --against)
//   --against DIR  compares onsets and outputs with the run saved in DIR
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "dsp/voice_chain.h"
#include "tap_corpus.h"
#include "voice_program.h"

namespace {

using corvella::VoiceChain;
using corvella::VoiceSettingsValues;
namespace test = corvella::test;

constexpr std::size_t kBlock = 64;
constexpr std::size_t kFrame = 960;  // 20 ms

std::vector<float> run_chain(std::vector<float> samples) {
  VoiceChain chain;
  const VoiceSettingsValues settings;
  std::atomic<float> peak{0.0f};
  for (std::size_t i = 0; i < samples.size(); i += kBlock) {
    chain.process(std::span<float>(samples).subspan(i, std::min(kBlock, samples.size() - i)),
                  settings, peak);
  }
  return samples;
}

// The first sample from `from` on at which the gate gain reaches one half, or -1.
long open_sample(std::vector<float> samples, std::size_t from) {
  VoiceChain chain;
  const VoiceSettingsValues settings;
  std::atomic<float> peak{0.0f};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    chain.process(std::span<float>(samples).subspan(i, 1), settings, peak);
    if (i >= from && chain.gate_gain >= 0.5f) return static_cast<long>(i);
  }
  return -1;
}

double energy(std::span<const float> v) {
  double e = 0.0;
  for (float x : v) e += double{x} * x;
  return e;
}

double db10(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-30)); }

std::vector<float> faint_hiss(std::size_t n, std::uint32_t seed) {
  test::Lcg rng(seed);
  std::vector<float> out(n);
  for (float& x : out) x = static_cast<float>(0.0001 * rng.signed_unit());  // about -86 dBFS
  return out;
}

std::vector<test::CorpusSound> drum_hits() {
  const std::string kit = "/usr/share/hydrogen/data/drumkits/GMRockKit/";
  std::vector<test::CorpusSound> hits;
  for (const char* name : {"SideStick-Softest", "SideStick-Med", "SideStick-Hardest", "Kick-Soft",
                           "Kick-Hard", "HatClosed-Soft", "HatClosed-Hard", "HatPedal-Med"}) {
    const std::string path = kit + name + ".wav";
    if (!std::filesystem::exists(path)) continue;
    const std::string command =
        "sox '" + path + "' -t raw -e floating-point -b 32 -L -c 1 -r 48000 - trim 0 0.3";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) continue;
    std::vector<float> samples(48000);
    samples.resize(std::fread(samples.data(), sizeof(float), samples.size(), pipe));
    pclose(pipe);
    if (samples.empty()) continue;
    test::normalise_peak(samples);
    hits.push_back({"drum hit", std::string("drum ") + name, std::move(samples)});
  }
  if (hits.empty()) std::printf("note: no drum samples (hydrogen-data not installed)\n");
  return hits;
}

struct TapResult {
  std::string kind;
  std::string name;
  double level_db;
  bool pause;
  double gain_db;  // output over input energy on the sound's span
};

// The sound at `level_db` in near-silence or 700 ms after a spoken word,
// with the next word 300 ms after the sound.
TapResult measure_tap(const test::CorpusSound& sound, double level_db, bool pause) {
  const std::size_t lead = test::samples_of_ms(pause ? 1100.0 : 500.0);
  const std::size_t at = lead;
  std::vector<float> input = faint_hiss(at + sound.samples.size() + test::samples_of_ms(300), 9);
  if (pause) {
    const auto word = test::scaled(test::make_vowel({120.0, 15.0, 300.0, 0, 1}), -12.0);
    // A word that ends 700 ms before the sound: the gate has closed again (its gain has fallen
    // 50 dB some 500 ms after the word: 120 ms of hold, then the 60 ms release).
    std::copy(
        word.begin(), word.end(),
        input.begin() + static_cast<std::ptrdiff_t>(at - test::samples_of_ms(700) - word.size()));
  }
  const auto tap = test::scaled(sound.samples, level_db);
  for (std::size_t i = 0; i < tap.size(); ++i) input[at + i] += tap[i];
  if (pause) {
    const auto word = test::scaled(test::make_vowel({180.0, 15.0, 250.0, 1, 0}), -12.0);
    input.insert(input.end(), word.begin(), word.end());
  }
  const auto output = run_chain(input);
  const double in = energy(tap);
  const double out = energy(std::span<const float>(output).subspan(at, tap.size()));
  return {sound.kind, sound.name, level_db, pause, db10(out / in)};
}

void print_tap_figures(const std::vector<TapResult>& results) {
  std::vector<double> gains;
  std::size_t leaking = 0;
  for (const auto& r : results) {
    gains.push_back(r.gain_db);
    if (r.gain_db > -30.0) ++leaking;
  }
  std::sort(gains.begin(), gains.end());
  const auto at = [&](double q) {
    return gains[static_cast<std::size_t>(q * static_cast<double>(gains.size() - 1))];
  };
  std::printf("taps: %zu sounds x levels x {silence, pause}: %zu of %zu less than 30 dB down\n",
              results.size() / 10, leaking, results.size());
  std::printf("  output vs input energy (dB): p10 %.1f  median %.1f  p90 %.1f  max %.1f\n", at(0.1),
              at(0.5), at(0.9), gains.back());
  // Worst per kind of sound.
  std::map<std::string, std::pair<double, std::string>> worst;
  for (const auto& r : results) {
    auto& w = worst[r.kind];
    if (w.second.empty() || r.gain_db > w.first) {
      char where[96];
      std::snprintf(where, sizeof where, "%s at %.0f dBFS in %s", r.name.c_str(), r.level_db,
                    r.pause ? "a pause" : "silence");
      w = {r.gain_db, where};
    }
  }
  for (const auto& [kind, w] : worst)
    std::printf("  worst %-12s %6.1f dB  (%s)\n", kind.c_str(), w.first, w.second.c_str());
  // Every sound that leaks somewhere: in how many of its cases, and at worst.
  std::map<std::string, std::pair<int, double>> leaks;
  for (const auto& r : results) {
    if (r.gain_db <= -30.0) continue;
    auto& l = leaks[r.name];
    l = {l.first + 1, l.first == 0 ? r.gain_db : std::max(l.second, r.gain_db)};
  }
  for (const auto& [name, l] : leaks) {
    std::printf("  leaks: %-28s in %2d of 10 cases, at worst %6.1f dB\n", name.c_str(), l.first,
                l.second);
  }
}

struct OnsetCase {
  const char* name;
  test::VowelRecipe vowel;
};

const std::vector<OnsetCase>& onset_cases() {
  static const std::vector<OnsetCase> cases = {
      {"sung a 85 Hz, 80 ms attack", {85, 80, 400, 0, 0, 0.0, 0.02}},
      {"sung a 98 Hz glide, 40 ms", {98, 40, 400, 0, 0, 0.5, 0.02}},
      {"sung i 147 Hz, 20 ms", {147, 20, 400, 1, 0, 0.0, 0.02}},
      {"sung u 196 Hz, 80 ms", {196, 80, 400, 2, 0, 0.3, 0.02}},
      {"sung a 330 Hz, 10 ms", {330, 10, 400, 0, 0, 0.0, 0.02}},
      {"sung i 440 Hz, 40 ms", {440, 40, 400, 1, 0, 0.0, 0.02}},
      {"spoken a 110 Hz, 5 ms", {110, 5, 300, 0, 0, -0.5, 0.0}},
      {"spoken u 90 Hz, 3 ms", {90, 3, 300, 2, 0, -0.5, 0.0}},
      {"spoken i 220 Hz, 5 ms", {220, 5, 300, 1, 0, -0.5, 0.0}},
      {"plosive + a 110 Hz", {110, 10, 300, 0, 1, -0.3, 0.0}},
      {"plosive + i 220 Hz", {220, 10, 300, 1, 1, -0.3, 0.0}},
      {"hiss + a 120 Hz", {120, 15, 300, 0, 2, 0.0, 0.0}},
      {"hiss + u 250 Hz", {250, 15, 300, 2, 2, 0.0, 0.0}},
      {"nasal + a 100 Hz", {100, 10, 300, 0, 3, 0.0, 0.0}},
      {"nasal + i 200 Hz", {200, 10, 300, 1, 3, 0.0, 0.0}},
  };
  return cases;
}

constexpr double kOnsetLevels[] = {-40.0, -26.0, -12.0, -6.0};

// Open delay in ms per case and level (NaN: the gate never opened).
std::vector<double> measure_onsets() {
  std::vector<double> delays;
  const std::size_t lead = test::samples_of_ms(300);
  for (const auto& c : onset_cases()) {
    for (double level : kOnsetLevels) {
      std::vector<float> input = faint_hiss(lead, 3);
      const auto vowel = test::scaled(test::make_vowel(c.vowel), level);
      input.insert(input.end(), vowel.begin(), vowel.end());
      const long opened = open_sample(input, lead);
      delays.push_back(opened < 0 ? NAN
                                  : static_cast<double>(opened - static_cast<long>(lead)) / 48.0);
    }
  }
  return delays;
}

// Where speech starts: the first sample above -50 dBFS after at least 300 ms without one.
std::vector<std::size_t> speech_onsets(const std::vector<float>& speech) {
  std::vector<std::size_t> onsets;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < speech.size(); ++i) {
    const bool above = std::fabs(speech[i]) > 0.00316f;
    if (above && quiet >= test::samples_of_ms(300)) onsets.push_back(i);
    quiet = above ? 0 : quiet + 1;
  }
  return onsets;
}

// The gate's open time after each speech onset (samples after it; -1: not within 200 ms).
std::vector<long> speech_open_times(const std::vector<float>& speech,
                                    const std::vector<std::size_t>& onsets) {
  std::vector<long> opens(onsets.size(), -1);
  VoiceChain chain;
  const VoiceSettingsValues settings;
  std::atomic<float> peak{0.0f};
  std::vector<float> copy = speech;
  std::size_t next = 0;
  for (std::size_t i = 0; i < copy.size(); ++i) {
    chain.process(std::span<float>(copy).subspan(i, 1), settings, peak);
    while (next < onsets.size() && i >= onsets[next] + test::samples_of_ms(200)) ++next;
    if (next < onsets.size() && i >= onsets[next] && opens[next] < 0 && chain.gate_gain >= 0.5f) {
      opens[next] = static_cast<long>(i - onsets[next]);
    }
  }
  return opens;
}

void write_floats(const std::string& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()),
             static_cast<std::streamsize>(v.size() * sizeof(float)));
}

template <typename T>
void write_values(const std::string& path, const std::vector<T>& v) {
  std::ofstream out(path);
  for (const T& x : v) out << x << '\n';
}

template <typename T>
std::vector<T> read_values(const std::string& path) {
  std::vector<T> v;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    v.push_back(line == "nan" ? T(NAN) : static_cast<T>(std::stod(line)));
  return v;
}

// Difference of `now` from `before`: overall and per 20 ms frame loud before.
void print_difference(const char* what, const std::vector<float>& before,
                      const std::vector<float>& now) {
  const std::size_t n = std::min(before.size(), now.size());
  double signal = 0.0, difference = 0.0;
  std::size_t loud = 0, down3 = 0, down6 = 0, down20 = 0;
  double worst = 0.0;
  for (std::size_t f = 0; f + kFrame <= n; f += kFrame) {
    double eb = 0.0, en = 0.0, ed = 0.0;
    for (std::size_t i = f; i < f + kFrame; ++i) {
      eb += double{before[i]} * before[i];
      en += double{now[i]} * now[i];
      ed += double{now[i] - before[i]} * (now[i] - before[i]);
    }
    signal += eb;
    difference += ed;
    if (eb / kFrame < 1e-4) continue;  // loud: at least -40 dBFS RMS
    ++loud;
    const double drop = -db10(en / eb);
    worst = std::max(worst, drop);
    if (drop >= 3.0) ++down3;
    if (drop >= 6.0) ++down6;
    if (drop >= 20.0) ++down20;
  }
  std::printf(
      "%s: %.0f s, difference %.1f dB below the signal; of %zu loud 20 ms frames %zu come out "
      ">= 3 dB quieter, %zu >= 6 dB, %zu >= 20 dB (largest drop %.1f dB)\n",
      what, static_cast<double>(n) / 48000.0, -db10(difference / signal), loud, down3, down6,
      down20, worst);
}

}  // namespace

int main(int argc, char** argv) {
  std::string save, against;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--save") == 0)
      save = argv[i + 1];
    else if (std::strcmp(argv[i], "--against") == 0)
      against = argv[i + 1];
  }
  if (!save.empty()) std::filesystem::create_directories(save);

  auto corpus = test::tap_corpus();
  for (auto& hit : drum_hits()) corpus.push_back(std::move(hit));
  std::vector<TapResult> taps;
  for (const auto& sound : corpus) {
    for (double level : {-40.0, -31.0, -23.0, -14.0, -6.0}) {
      for (bool pause : {false, true}) taps.push_back(measure_tap(sound, level, pause));
    }
  }
  print_tap_figures(taps);

  const auto delays = measure_onsets();
  const auto before_delays =
      against.empty() ? std::vector<double>{} : read_values<double>(against + "/onsets.txt");
  std::printf("onsets: gate gain 1/2 reached, ms after the vowel (or consonant) starts, at");
  for (double level : kOnsetLevels) std::printf(" %5.0f", level);
  std::printf(" dBFS%s\n", before_delays.empty() ? "" : "   (later than the saved run)");
  double worst_extra = 0.0;
  for (std::size_t c = 0, k = 0; c < onset_cases().size(); ++c) {
    std::printf("  %-28s", onset_cases()[c].name);
    for (std::size_t l = 0; l < std::size(kOnsetLevels); ++l, ++k) {
      std::printf(" %5.1f", delays[k]);
      if (k < before_delays.size()) {
        std::printf(" (%+5.1f)", delays[k] - before_delays[k]);
        if (!std::isnan(delays[k] - before_delays[k]))
          worst_extra = std::max(worst_extra, delays[k] - before_delays[k]);
      }
    }
    std::printf("\n");
  }
  if (!before_delays.empty()) std::printf("  largest extra delay: %.1f ms\n", worst_extra);
  if (!save.empty()) write_values(save + "/onsets.txt", delays);

  const auto speech = corvella::bench::read_raw_f32(
      (std::filesystem::path(corvella::bench::speech_file()).parent_path() / "gate_speech.f32")
          .string());
  const auto sung = corvella::bench::sung_glide(40.0);
  if (speech.empty()) {
    std::printf("no speech: build the target gate_figures_speech for the speech figures\n");
  } else {
    const auto onsets = speech_onsets(speech);
    const auto opens = speech_open_times(speech, onsets);
    std::size_t never = 0;
    for (long o : opens) never += o < 0;
    std::printf("speech onsets: %zu after 300 ms of quiet, %zu not opened within 200 ms\n",
                onsets.size(), never);
    if (!against.empty()) {
      const auto before = read_values<long>(against + "/speech_opens.txt");
      std::vector<double> extra;
      std::size_t newly_never = 0;
      for (std::size_t i = 0; i < std::min(before.size(), opens.size()); ++i) {
        if (before[i] < 0) continue;
        if (opens[i] < 0)
          ++newly_never;
        else
          extra.push_back(static_cast<double>(opens[i] - before[i]) / 48.0);
      }
      std::sort(extra.begin(), extra.end());
      if (!extra.empty()) {
        std::printf(
            "  later than the saved run (ms): median %.1f  p90 %.1f  max %.1f; %zu more than 10 "
            "ms, %zu no longer open\n",
            extra[extra.size() / 2], extra[extra.size() * 9 / 10], extra.back(),
            static_cast<std::size_t>(
                std::count_if(extra.begin(), extra.end(), [](double e) { return e > 10.0; })),
            newly_never);
      }
    }
    if (!save.empty()) write_values(save + "/speech_opens.txt", opens);
  }
  const auto speech_out = speech.empty() ? std::vector<float>{} : run_chain(speech);
  const auto sung_out = run_chain(sung);
  if (!save.empty()) {
    write_floats(save + "/speech.f32", speech_out);
    write_floats(save + "/sung.f32", sung_out);
  }
  if (!against.empty()) {
    if (!speech.empty())
      print_difference("speech", corvella::bench::read_raw_f32(against + "/speech.f32"),
                       speech_out);
    print_difference("sung", corvella::bench::read_raw_f32(against + "/sung.f32"), sung_out);
  }
  return 0;
}
