// Cost of one output period with six singers: jitter read, voice chain, reverb, mix and the
// float conversion, as a share of the period's real-time budget.
//
// Rows: six voices singing, six phones sending digital silence after loud input (the pause
// between songs, when every decaying state of the chains and reverbs sinks toward subnormal
// values), and six voices that each lose every third packet at the same moment (all six
// readers conceal the same block, analyse the voice anew and merge back in the next one).
// Goals: silence costs no more than a voice; concealing voices at most 5 % of the period. The audio worker flushes subnormals to
// zero; the rows without it show what silence costs when they are left to the processor.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/render.h"
#include "dsp/denormals.h"
#include "singer/slots.h"

namespace corvella {
namespace {

constexpr std::size_t kPeriod = 128;

// CPU time of this thread: unlike wall time it does not count time lost to other processes
// on a busy machine.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

enum Signal { kVoice = 0, kSilenceAfterLoud = 1, kConcealing = 2 };

// Runs `body` with subnormals flushed, as on the audio worker, or left to the processor.
template <typename Body>
void with_flush_mode(bool flush, Body body) {
  if (flush) {
    const DenormalFlushScope flush_denormals;
    body();
  } else {
    body();
  }
}

void render_six_voices(benchmark::State& bench) {
  const auto channels = static_cast<unsigned>(bench.range(0));
  const double device_rate = static_cast<double>(bench.range(1));
  const auto signal = static_cast<Signal>(bench.range(2));
  auto slots = std::make_shared<SlotTable>(0, 1200);
  for (std::size_t i = 0; i < SlotTable::size(); ++i) (*slots)[i].phone_id.store(0x100 + i);
  RenderState state(slots, 48000.0 / device_rate, false, channels);
  std::vector<float> period(kPeriod * channels);

  // Each phone sends its own voice-like tone in packets of one period, just ahead of the reader.
  std::vector<float> packet(kPeriod);
  std::uint32_t index = 0;
  double now = 0.0;
  auto send_period = [&](float amplitude) {
    const bool lost = signal == kConcealing && (index / kPeriod) % 3 == 2;
    for (std::size_t i = 0; i < SlotTable::size() && !lost; ++i) {
      for (std::size_t j = 0; j < kPeriod; ++j) {
        const float t = static_cast<float>(index + j) / 48000.0f;
        packet[j] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> *
                                         (180.0f + 40.0f * static_cast<float>(i)) * t);
      }
      (*slots)[i].jitter.write_packet(index, packet, now);
    }
    index += kPeriod;
    now += kPeriod / 48000.0;
  };
  const float amplitude = signal == kSilenceAfterLoud ? 0.0f : 0.3f;
  for (int i = 0; i < 8; ++i) send_period(amplitude);
  if (signal == kSilenceAfterLoud) {
    // Two seconds of loud singing, then twenty of silence: by then the gate, detectors,
    // envelopes, low-cut and reverb stores have all decayed as far as they go.
    constexpr int kPeriodsPerSecond = 48000 / static_cast<int>(kPeriod);
    for (int i = 0; i < 22 * kPeriodsPerSecond; ++i) {
      send_period(i < 2 * kPeriodsPerSecond ? 0.9f : 0.0f);
      state.fill(std::span<float>(period));
    }
  }

  double wall_seconds = 0.0;
  double cpu_seconds = 0.0;
  for (auto _ : bench) {
    send_period(amplitude);
    const double cpu_start = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    state.fill(std::span<float>(period));
    const auto stop = std::chrono::steady_clock::now();
    cpu_seconds += thread_cpu_seconds() - cpu_start;
    benchmark::DoNotOptimize(period.data());
    const double seconds = std::chrono::duration<double>(stop - start).count();
    wall_seconds += seconds;
    bench.SetIterationTime(seconds);
  }
  const auto periods = static_cast<double>(bench.iterations());
  const double budget = kPeriod / device_rate;  // 2.667 ms at 48 kHz
  bench.counters["wall_share_pct"] = 100.0 * wall_seconds / periods / budget;
  bench.counters["cpu_share_pct"] = 100.0 * cpu_seconds / periods / budget;
}

void BM_RenderSixVoices(benchmark::State& bench) {
  with_flush_mode(bench.range(3) != 0, [&] { render_six_voices(bench); });
}

// Stereo at 48 kHz (the usual case), a 44.1 kHz device that needs the resampler, and silence
// after loud input; then both signals without the flush.
BENCHMARK(BM_RenderSixVoices)
    ->ArgNames({"channels", "rate", "signal", "flush"})
    ->Args({2, 48000, kVoice, 1})
    ->Args({2, 44100, kVoice, 1})
    ->Args({2, 48000, kSilenceAfterLoud, 1})
    ->Args({2, 48000, kConcealing, 1})
    ->Args({2, 48000, kVoice, 0})
    ->Args({2, 48000, kSilenceAfterLoud, 0})
    ->UseManualTime();

}  // namespace
}  // namespace corvella
