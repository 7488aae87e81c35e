// An hour of the microphones' clocks in simulated time: the audio worker writes blocks on the
// phones' (the output device's) clock, a PipeWire source reads quanta on the graph's, with the
// writer's clock 200 ppm fast or slow and both sides woken late by random scheduling delays.
// Prints per case the underruns and dropped backlogs, the frames left after each read, the
// rate correction's wobble around the true drift, and two delays per block against one
// quantum + 5 ms:
//   - the sound's delay: how late each frame of the block reaches the capturing client, against
//     the time the frame stands for (the block's write plus the frame's place in it), the most
//     of any frame in the block: how far a recording lags the voice;
//   - the whole block's: from its write to the read that takes its last frame.
//
//   build/plain/bench/mics_drift [--hours H]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "mics/drift_follower.h"
#include "mics/frame_ring.h"

namespace {

using corvella::DriftFollower;
using corvella::FrameRing;

constexpr double kRate = 48000.0;

struct Case {
  const char* name;
  double ppm;
  std::size_t block;    // frames per write
  std::size_t quantum;  // frames per read
  double jitter_ms;     // each wake-up is late by up to this
};

struct Figures {
  std::uint64_t underruns = 0;
  std::uint64_t jumps = 0;
  double leftover_min = 1e18, leftover_max = 0, leftover_sum = 0;
  double delay_max_ms = 0, delay_sum_ms = 0;              // the sound's
  double block_delay_max_ms = 0, block_delay_sum_ms = 0;  // the whole block's
  double wobble_max_ppm = 0;
  double ratio_sum = 0;
  std::uint64_t reads = 0;
  std::uint64_t blocks = 0;
};

Figures run(const Case& c, double seconds) {
  FrameRing ring(1, 8192);
  DriftFollower follower(ring, 8192, kRate);
  std::mt19937 random(11);
  std::uniform_real_distribution<double> late(0.0, c.jitter_ms / 1000.0);
  const double write_period = static_cast<double>(c.block) / (kRate * (1.0 + c.ppm * 1e-6));
  const double read_period = static_cast<double>(c.quantum) / kRate;
  std::vector<float> block(c.block, 0.1f);
  std::vector<float> out(c.quantum);
  const float* source[1] = {block.data()};
  std::vector<double> block_written_at;  // per block: when its write happened
  block_written_at.reserve(static_cast<std::size_t>(seconds / write_period) + 16);
  std::uint64_t written = 0;
  std::uint64_t next_block = 0;     // the first block not yet wholly read
  std::vector<double> block_delay;  // per block: the sound's delay so far
  block_delay.reserve(block_written_at.capacity());
  double next_write = 0.0;
  double next_read = read_period / 3.0;
  double pending_write = next_write + late(random);
  double pending_read = next_read + late(random);
  double last_read = next_read - read_period;
  const double settle_s = 60.0;  // the loop finds the drift first
  Figures f;
  while (next_read < seconds) {
    if (pending_write <= pending_read) {
      if (ring.write(source, c.block)) {
        block_written_at.push_back(pending_write);
        block_delay.push_back(0.0);
        written += c.block;
      }
      next_write += write_period;
      pending_write = std::max(next_write + late(random), pending_write);
      continue;
    }
    const std::uint64_t taken_before = written - ring.available();
    follower.pull(out, c.quantum, (pending_read - last_read) * kRate);
    last_read = pending_read;
    const std::uint64_t taken = written - ring.available();
    // In each block this read reaches, its first frame taken now is the latest against the
    // time it stands for.
    for (std::uint64_t b = next_block; b * c.block < taken; ++b) {
      const std::uint64_t first = std::max(taken_before, b * c.block);
      const double stands_for =
          block_written_at[b] + static_cast<double>(first - b * c.block) / kRate;
      block_delay[b] = std::max(block_delay[b], pending_read - stands_for);
    }
    // Every block whose last frame this read took has reached the reader now.
    for (; (next_block + 1) * c.block <= taken; ++next_block) {
      if (pending_read < settle_s) continue;
      const double delay_ms = block_delay[next_block] * 1000.0;
      f.delay_max_ms = std::max(f.delay_max_ms, delay_ms);
      f.delay_sum_ms += delay_ms;
      const double block_delay_ms = (pending_read - block_written_at[next_block]) * 1000.0;
      f.block_delay_max_ms = std::max(f.block_delay_max_ms, block_delay_ms);
      f.block_delay_sum_ms += block_delay_ms;
      ++f.blocks;
    }
    if (pending_read >= settle_s) {
      const double left = follower.leftover();
      f.leftover_min = std::min(f.leftover_min, left);
      f.leftover_max = std::max(f.leftover_max, left);
      f.leftover_sum += left;
      const double correction_ppm = (follower.ratio() - 1.0) * 1e6;
      f.wobble_max_ppm = std::max(f.wobble_max_ppm, std::fabs(correction_ppm - c.ppm));
      f.ratio_sum += correction_ppm;
      ++f.reads;
    }
    next_read += read_period;
    pending_read = std::max(next_read + late(random), pending_read);
  }
  f.underruns = follower.underruns();
  f.jumps = follower.jumps();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double hours = 1.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hours") == 0 && i + 1 < argc) {
      hours = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: mics_drift [--hours H]\n");
      return 2;
    }
  }
  // clang-format off
  const Case cases[] = {
      // name                          ppm  block quantum jitter
      {"same clock, 128/128",           0.0, 128,  128, 0.3},
      {"fast 200 ppm, 128/128",       200.0, 128,  128, 0.5},
      {"slow 200 ppm, 128/128",      -200.0, 128,  128, 0.5},
      {"fast 200 ppm, 128/1024",      200.0, 128, 1024, 1.0},
      {"slow 200 ppm, 128/1024",     -200.0, 128, 1024, 1.0},
      {"fast 200 ppm, 256/256",       200.0, 256,  256, 1.0},
      {"slow 200 ppm, 256/64",       -200.0, 256,   64, 0.3},
  };
  // clang-format on
  std::printf("%.2f simulated hour(s) per case; figures after the first minute\n", hours);
  std::printf("%-26s %6s %6s %9s %9s %9s %9s %9s %9s %9s %9s %9s %10s\n", "case", "under", "jumps",
              "left min", "left avg", "left max", "delay avg", "delay max", "limit", "block avg",
              "block max", "drift", "wobble max");
  for (const Case& c : cases) {
    const Figures f = run(c, hours * 3600.0);
    const double limit_ms = static_cast<double>(c.quantum) / kRate * 1000.0 + 5.0;
    const double reads = static_cast<double>(std::max<std::uint64_t>(f.reads, 1));
    const double blocks = static_cast<double>(std::max<std::uint64_t>(f.blocks, 1));
    std::printf(
        "%-26s %6llu %6llu %9.0f %9.1f %9.0f %7.2fms %7.2fms %7.2fms %7.2fms %7.2fms %7.1fppm "
        "%8.0fppm\n",
        c.name, static_cast<unsigned long long>(f.underruns),
        static_cast<unsigned long long>(f.jumps), f.leftover_min, f.leftover_sum / reads,
        f.leftover_max, f.delay_sum_ms / blocks, f.delay_max_ms, limit_ms,
        f.block_delay_sum_ms / blocks, f.block_delay_max_ms, f.ratio_sum / reads, f.wobble_max_ppm);
  }
  return 0;
}
