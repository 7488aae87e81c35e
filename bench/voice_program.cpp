/*
 * Lays out the whole loop in memory up front, so that queries while streaming are plain array
 * reads. The constructor appends ten sung phrases to the speech it is given and only then derives
 * the step table and the loudest frame's energy, which both need the finished loop. The sung part
 * runs a glottal source through four resonators in series, shapes it with an envelope and scales
 * it by its peak.
 */
#include "voice_program.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>

#include "voice_source.h"

namespace corvella::bench {

namespace {

using test::glottal_flow;
using test::Resonator;

constexpr double kRate = 48000.0;
constexpr std::size_t kFrame = 960;      // 20 ms
constexpr std::size_t kStepReach = 240;  // local_step looks 5 to 10 ms either side

struct Vowel {
  std::array<double, 4> formants;
};
// Formants of /a/, /i/, /u/, /e/, /o/ for an adult voice.
constexpr std::array<Vowel, 5> kVowels = {{
    {{730, 1090, 2440, 3400}},
    {{270, 2290, 3010, 3700}},
    {{300, 870, 2240, 3300}},
    {{530, 1840, 2480, 3500}},
    {{570, 840, 2410, 3300}},
}};
constexpr std::array<double, 4> kBandwidths = {60, 90, 120, 150};
// Lowest note of each phrase; it glides up an octave and back down a fifth (periods 2.5-10 ms).
constexpr std::array<double, 4> kPhraseRoots = {98.0, 147.0, 196.0, 123.0};
constexpr double kPhraseS = 3.5;
constexpr double kBreathS = 0.5;

// Raised cosine from 0 to 1, flat at both ends. The clamp lets callers pass a time outside the
// ramp and get a plain 0 or 1.
double smooth_step(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return 0.5 - 0.5 * std::cos(std::numbers::pi * x);
}

// Sliding maximum of |x[p] - x[p-1]| over the loop, at least kStepReach either side.
std::vector<float> local_steps(const std::vector<float>& x) {
  const std::size_t n = x.size();
  // Block maxima keep the cost linear in the loop length. Position 250 lies in block 1, so it
  // takes the largest step of blocks 0 to 2, positions 0 to 719.
  const std::size_t blocks = (n + kStepReach - 1) / kStepReach;
  std::vector<float> block_max(blocks, 0.0f);
  for (std::size_t p = 0; p < n; ++p) {
    // Adding n first keeps the unsigned index from going below zero; at p = 0 the step is measured
    // from the last sample, across the loop's seam.
    const float step = std::fabs(x[p] - x[(p + n - 1) % n]);
    block_max[p / kStepReach] = std::max(block_max[p / kStepReach], step);
  }
  std::vector<float> steps(n);
  for (std::size_t p = 0; p < n; ++p) {
    const std::size_t b = p / kStepReach;
    steps[p] = std::max({block_max[(b + blocks - 1) % blocks], block_max[b],
                         block_max[(b + 1) % blocks]});
  }
  return steps;
}

}  // namespace

std::vector<float> sung_glide(double seconds) {
  const auto n = static_cast<std::size_t>(seconds * kRate);
  std::vector<float> out(n, 0.0f);
  std::array<Resonator, 4> tract{Resonator(kRate), Resonator(kRate), Resonator(kRate),
                                 Resonator(kRate)};
  double phase = 0.0;
  double previous_flow = 0.0;
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const auto phrase = static_cast<std::size_t>(t / (kPhraseS + kBreathS));
    const double u = t - static_cast<double>(phrase) * (kPhraseS + kBreathS);  // time in phrase
    const double envelope = u < kPhraseS ? smooth_step(u / 0.08) * smooth_step((kPhraseS - u) / 0.15)
                                         : 0.0;
    const double root = kPhraseRoots[phrase % kPhraseRoots.size()];
    // Up an octave over 60 % of the phrase, then down a fifth; vibrato of +-2 % at 5.5 Hz grows
    // in after the first second.
    const double x = u / kPhraseS;
    // The factor is 1 at x = 0, 2 at x = 0.6 and 1.5 from x = 1 on: a root of 98 Hz rises to 196
    // and settles at 147.
    const double glide = 1.0 + smooth_step(x / 0.6) - (2.0 - 1.5) * smooth_step((x - 0.6) / 0.4);
    const double vibrato = 1.0 + 0.02 * smooth_step(u - 0.8) * std::sin(2.0 * std::numbers::pi * 5.5 * u);
    // Summing the pitch into a phase, rather than multiplying it by t, keeps the pulses continuous
    // while the frequency changes.
    phase += root * glide * vibrato / kRate;
    phase -= std::floor(phase);
    const double flow = glottal_flow(phase);
    noise = noise * 1664525u + 1013904223u;
    const double breath = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02 * flow;
    // Lip radiation: the derivative of the flow.
    double sample = (flow - previous_flow) * 40.0 + breath;
    previous_flow = flow;
    // The vowel moves from one to the next over the phrase.
    const Vowel& from = kVowels[phrase % kVowels.size()];
    // The next phrase starts on the vowel this one ends on, so the formants do not jump between
    // phrases.
    const Vowel& to = kVowels[(phrase + 1) % kVowels.size()];
    const double w = smooth_step((x - 0.2) / 0.6);
    for (std::size_t f = 0; f < tract.size(); ++f) {
      const double freq = (1.0 - w) * from.formants[f] + w * to.formants[f];
      sample = tract[f].process(sample, freq, kBandwidths[f]);
    }
    out[i] = static_cast<float>(sample * envelope);
  }
  float peak = 0.0f;
  for (float v : out) peak = std::max(peak, std::fabs(v));
  // Silent or empty output stays as it is, which avoids dividing by zero.
  if (peak > 0.0f) {
    for (float& v : out) v *= 0.5f / peak;
  }
  return out;
}

VoiceProgram::VoiceProgram(const std::vector<float>& speech)
    : samples_(speech), speech_end_(speech.size()) {
  // Ten phrases of 4 s, in which no pairing of root and vowel repeats. They also keep the loop
  // non-empty, which the modulo in index() needs.
  const std::vector<float> sung = sung_glide(10 * (kPhraseS + kBreathS));
  samples_.insert(samples_.end(), sung.begin(), sung.end());
  steps_ = local_steps(samples_);
  for (std::size_t f = 0; f + kFrame <= samples_.size(); f += kFrame) {
    double energy = 0.0;
    for (std::size_t i = f; i < f + kFrame; ++i) energy += double{samples_[i]} * samples_[i];
    loudest_ = std::max(loudest_, energy);
  }
}

void VoiceProgram::copy(std::int64_t position, float* out, std::size_t n) const {
  for (std::size_t i = 0, k = index(position); i < n; ++i, k = next(k)) {
    out[i] = position + static_cast<std::int64_t>(i) < 0 ? 0.0f : samples_[k];
  }
}

std::string speech_file() {
  std::error_code error;
  // With an error code the call reports failure instead of throwing; the fallback name is then
  // relative to the working directory.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string("speech.f32") : (program.parent_path() / "speech.f32").string();
}

std::vector<float> read_raw_f32(const std::string& path) {
  std::vector<float> samples;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "note: no speech (%s unreadable): the voice table has sung rows only\n",
                 path.c_str());
    return samples;
  }
  file.seekg(0, std::ios::end);
  const auto bytes = static_cast<std::size_t>(file.tellg());
  file.seekg(0);
  samples.resize(bytes / sizeof(float));
  file.read(reinterpret_cast<char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  // A single NaN or infinity would otherwise spread into the step table and its frame's energy.
  for (float& v : samples) {
    if (!std::isfinite(v)) v = 0.0f;
  }
  return samples;
}

}  // namespace corvella::bench
