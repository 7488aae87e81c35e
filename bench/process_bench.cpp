// Offline processing of a ten-minute recording: real-time factor and peak resident memory.
// Goals: at least 600 x real time; peak memory a few MiB, whatever the input's length (the
// recording is streamed; bench/process_bench.sh also measures an hour and pipes).
// Each run happens in a forked child so its peak RSS is its own (wait4's ru_maxrss).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "offline/process_file.h"

namespace {

namespace fs = std::filesystem;

constexpr double kSeconds = 600.0;
constexpr std::size_t kRate = 48000;

// Sung syllables over a hum, written one second at a time so this process stays small.
void write_recording(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::vector<float> second(kRate);
  double phase = 0.0;
  std::uint32_t noise = 1;
  for (std::size_t s = 0; s < static_cast<std::size_t>(kSeconds); ++s) {
    for (std::size_t i = 0; i < kRate; ++i) {
      const double t = static_cast<double>(s) + static_cast<double>(i) / kRate;
      const double on = std::fmod(t, 0.35) < 0.25 ? 1.0 : 0.0;
      phase +=
          2.0 * std::numbers::pi * (180.0 + 60.0 * std::sin(0.6 * std::numbers::pi * t)) / kRate;
      double v = 0.0;
      for (int h = 1; h <= 5; ++h) v += std::sin(h * phase) / (h * h);
      noise = noise * 1664525u + 1013904223u;
      second[i] = static_cast<float>(0.25 * on * v + 0.01 * std::sin(100.0 * std::numbers::pi * t) +
                                     (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 4e-4);
    }
    out.write(reinterpret_cast<const char*>(second.data()),
              static_cast<std::streamsize>(second.size() * sizeof(float)));
  }
}

struct ChildRun {
  double seconds;
  double cpu_seconds;
  long peak_rss_kib;
  int status;
};

ChildRun run_in_child(const std::string& in, const std::string& out) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::_exit(corvella::process_file(in, out, std::nullopt));
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const auto cpu = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return {elapsed.count(), cpu(usage.ru_utime) + cpu(usage.ru_stime), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

void BM_ProcessTenMinutes(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("corvella-process-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string in = (dir / "take.f32").string();
  const std::string out = (dir / "take.wav").string();
  write_recording(in);
  const double input_mib = static_cast<double>(fs::file_size(in)) / (1024.0 * 1024.0);

  double total_seconds = 0.0;
  double total_cpu_seconds = 0.0;
  double best_seconds = 1e300;
  double best_cpu_seconds = 1e300;
  long peak_kib = 0;
  for (auto _ : state) {
    const ChildRun run = run_in_child(in, out);
    if (run.status != 0) state.SkipWithError("process_file failed");
    state.SetIterationTime(run.seconds);
    total_seconds += run.seconds;
    total_cpu_seconds += run.cpu_seconds;
    best_seconds = std::min(best_seconds, run.seconds);
    best_cpu_seconds = std::min(best_cpu_seconds, run.cpu_seconds);
    peak_kib = std::max(peak_kib, run.peak_rss_kib);
  }
  const double peak_mib = static_cast<double>(peak_kib) / 1024.0;
  state.counters["real_time_factor"] =
      kSeconds * static_cast<double>(state.iterations()) / total_seconds;
  // On a shared machine the CPU time (user + system) shows the program's own cost.
  state.counters["cpu_real_time_factor"] =
      kSeconds * static_cast<double>(state.iterations()) / total_cpu_seconds;
  // The best run is the least disturbed by whatever else the machine is doing.
  state.counters["best_real_time_factor"] = kSeconds / best_seconds;
  state.counters["best_cpu_real_time_factor"] = kSeconds / best_cpu_seconds;
  state.counters["input_MiB"] = input_mib;
  state.counters["peak_rss_MiB"] = peak_mib;
  state.counters["rss_budget_MiB"] = 16.0;
  fs::remove_all(dir);
}
BENCHMARK(BM_ProcessTenMinutes)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
