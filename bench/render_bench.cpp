// Cost of one output period with six singers: jitter read, voice chain, reverb, mix and the
// float conversion, as a share of the period's real-time budget.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/render.h"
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

void BM_RenderSixVoices(benchmark::State& bench) {
  const auto channels = static_cast<unsigned>(bench.range(0));
  const double device_rate = static_cast<double>(bench.range(1));
  auto slots = std::make_shared<SlotTable>(0, 1200);
  for (std::size_t i = 0; i < SlotTable::size(); ++i) (*slots)[i].phone_id.store(0x100 + i);
  RenderState state(slots, 48000.0 / device_rate, false, channels);
  std::vector<float> period(kPeriod * channels);

  // Each phone sends its own voice-like tone in packets of one period, just ahead of the reader.
  std::vector<float> packet(kPeriod);
  std::uint32_t index = 0;
  double now = 0.0;
  auto send_period = [&] {
    for (std::size_t i = 0; i < SlotTable::size(); ++i) {
      for (std::size_t j = 0; j < kPeriod; ++j) {
        const float t = static_cast<float>(index + j) / 48000.0f;
        packet[j] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> *
                                    (180.0f + 40.0f * static_cast<float>(i)) * t);
      }
      (*slots)[i].jitter.write_packet(index, packet, now);
    }
    index += kPeriod;
    now += kPeriod / 48000.0;
  };
  for (int i = 0; i < 8; ++i) send_period();

  double wall_seconds = 0.0;
  double cpu_seconds = 0.0;
  for (auto _ : bench) {
    send_period();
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

// Stereo at 48 kHz (the usual case), and a 44.1 kHz device that needs the resampler.
BENCHMARK(BM_RenderSixVoices)->Args({2, 48000})->Args({2, 44100})->UseManualTime();

}  // namespace
}  // namespace corvella
