// Cost of the voice chain and the reverb per sample on voice-like input.
// Goal: chain + reverb <= 40 ns per sample on one core.
// The chain per block (CPU time, best of five runs on the development machine, an EPYC core
// shared with other work): 64 samples 1181 ns with the library's log10f and powf per sample
// and a square root in the gate, 642 ns with the auto-level four samples at a time (base-2
// polynomials) and the gate comparing squares; 128 samples 2328 / 1264 ns; 256 samples
// 4627 / 2614 ns.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "dsp/voice_chain.h"

namespace {

using corvella::StereoReverb;
using corvella::VoiceChain;
using corvella::VoiceSettingsValues;

// Ten seconds of a sung vowel in syllables with pauses, a 50 Hz hum and faint noise.
std::vector<float> voice_like() {
  constexpr std::size_t kSamples = 48000 * 10;
  std::vector<float> out(kSamples);
  double phase = 0.0;
  std::uint32_t noise = 1;
  for (std::size_t i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double on = std::fmod(t, 0.35) < 0.25 ? 1.0 : 0.0;
    phase += 2.0 * std::numbers::pi * (180.0 + 60.0 * std::sin(2.0 * std::numbers::pi * 0.3 * t)) /
             48000.0;
    double v = 0.0;
    for (int h = 1; h <= 5; ++h) v += std::sin(h * phase) / (h * h);
    noise = noise * 1664525u + 1013904223u;
    out[i] = static_cast<float>(0.25 * on * v + 0.01 * std::sin(2.0 * std::numbers::pi * 50.0 * t) +
                                (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.0004);
  }
  return out;
}

const std::vector<float>& signal() {
  static const std::vector<float> s = voice_like();
  return s;
}

void set_per_sample_counters(benchmark::State& state, std::size_t samples_per_iteration) {
  const auto samples = static_cast<double>(state.iterations() * samples_per_iteration);
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  // Seconds per sample of CPU time, shown with an SI prefix (e.g. "21.3n").
  state.counters["time_per_sample"] =
      benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One render-sized block (state.range(0) samples) per iteration, walking through the signal.
void BM_VoiceChain(benchmark::State& state) {
  const auto block = static_cast<std::size_t>(state.range(0));
  const auto& input = signal();
  std::vector<float> buffer(block);
  VoiceChain chain;
  const VoiceSettingsValues settings;
  std::atomic<float> peak{0.0f};
  std::size_t pos = 0;
  for (auto _ : state) {
    if (pos + block > input.size()) pos = 0;
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), block, buffer.begin());
    chain.process(buffer, settings, peak);
    benchmark::DoNotOptimize(buffer.data());
    pos += block;
  }
  set_per_sample_counters(state, block);
}
BENCHMARK(BM_VoiceChain)->Arg(64)->Arg(128)->Arg(256);

void BM_StereoReverb(benchmark::State& state) {
  constexpr std::size_t kBlock = 256;
  const auto& input = signal();
  StereoReverb reverb;
  std::size_t pos = 0;
  for (auto _ : state) {
    if (pos + kBlock > input.size()) pos = 0;
    float sum = 0.0f;
    for (std::size_t i = pos; i < pos + kBlock; ++i) {
      const auto [l, r] = reverb.process(input[i]);
      sum += l + r;
    }
    benchmark::DoNotOptimize(sum);
    pos += kBlock;
  }
  set_per_sample_counters(state, kBlock);
}
BENCHMARK(BM_StereoReverb);

// What the render step does per slot: chain a block, then feed each output to the reverb.
void BM_ChainAndReverb(benchmark::State& state) {
  constexpr std::size_t kBlock = 128;
  const auto& input = signal();
  std::vector<float> buffer(kBlock);
  VoiceChain chain;
  StereoReverb reverb;
  const VoiceSettingsValues settings;
  std::atomic<float> peak{0.0f};
  std::size_t pos = 0;
  for (auto _ : state) {
    if (pos + kBlock > input.size()) pos = 0;
    std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(pos), kBlock, buffer.begin());
    chain.process(buffer, settings, peak);
    float sum = 0.0f;
    for (float x : buffer) {
      const auto [l, r] = reverb.process(x);
      sum += l + r;
    }
    benchmark::DoNotOptimize(sum);
    pos += kBlock;
  }
  set_per_sample_counters(state, kBlock);
}
BENCHMARK(BM_ChainAndReverb);

}  // namespace
