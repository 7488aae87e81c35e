#include "mics/drift_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "mics/frame_ring.h"

namespace corvella {
namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;

// A writer on one clock and a reader on another, in simulated time: the writer puts `block`
// frames of a 440 Hz sine (at its own rate) every block period of its clock, late by up to
// `jitter_ms`; the reader pulls `quantum` frames every quantum of the nominal clock, late by up
// to the same.
struct Case {
  const char* name;
  double ppm;           // the writer's clock against the reader's
  std::size_t block;    // frames per write
  std::size_t quantum;  // frames per pull
  double jitter_ms;
  double seconds;
};

struct Outcome {
  std::uint64_t underruns = 0;
  std::uint64_t jumps = 0;
  double mean_ratio_last_minute = 0.0;
  double max_leftover_after_settling = 0.0;
  double min_leftover_after_settling = 1e9;
  double worst_step = 0.0;  // the largest sample-to-sample step of the output after settling
};

Outcome simulate(const Case& c) {
  FrameRing ring(1, 8192);
  DriftFollower follower(ring, 8192, kRate);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> late(0.0, c.jitter_ms / 1000.0);
  const double write_period = static_cast<double>(c.block) / (kRate * (1.0 + c.ppm * 1e-6));
  const double pull_period = static_cast<double>(c.quantum) / kRate;
  std::vector<float> block(c.block);
  std::vector<float> out(c.quantum);
  const float* source[1] = {block.data()};
  std::uint64_t written = 0;
  double next_write = 0.0;
  double next_pull = pull_period / 2.0;
  double last_pull_at = next_pull - pull_period;
  double ratio_sum = 0.0;
  std::uint64_t ratio_count = 0;
  float previous = 0.0f;
  Outcome outcome;
  const double settle_s = 60.0;
  while (next_pull < c.seconds) {
    const double write_at = next_write + late(random);
    const double pull_at = next_pull + late(random);
    if (write_at <= pull_at) {
      for (std::size_t j = 0; j < c.block; ++j, ++written) {
        block[j] = 0.5f * static_cast<float>(
                              std::sin(2.0 * kPi * 440.0 * static_cast<double>(written) / kRate));
      }
      ring.write(source, c.block);
      next_write += write_period;
      continue;
    }
    follower.pull(out, c.quantum, (pull_at - last_pull_at) * kRate);
    last_pull_at = pull_at;
    next_pull += pull_period;
    if (pull_at < settle_s) {
      previous = out.back();
      continue;
    }
    outcome.max_leftover_after_settling =
        std::max(outcome.max_leftover_after_settling, follower.leftover());
    outcome.min_leftover_after_settling =
        std::min(outcome.min_leftover_after_settling, follower.leftover());
    for (float x : out) {
      outcome.worst_step =
          std::max(outcome.worst_step, static_cast<double>(std::fabs(x - previous)));
      previous = x;
    }
    if (pull_at > c.seconds - 60.0) {
      ratio_sum += follower.ratio();
      ++ratio_count;
    }
  }
  outcome.underruns = follower.underruns();
  outcome.jumps = follower.jumps();
  outcome.mean_ratio_last_minute =
      ratio_sum / static_cast<double>(std::max<std::uint64_t>(ratio_count, 1));
  return outcome;
}

// A 440 Hz sine of 0.5 peak moves by at most 0.029 per sample; a dropout or skip moves more.
constexpr double kLargestSineStep = 0.5 * 2.0 * kPi * 440.0 / kRate * 1.05;

TEST(DriftFollower, FollowsEitherClockWithoutUnderrunsOrGrowingDelay) {
  // clang-format off
  const Case cases[] = {
      // name                          ppm   block quantum jitter seconds
      {"same clock, same block",         0.0, 128,  128,   0.0,  180.0},
      {"writer fast, 200 ppm",         200.0, 128,  128,   0.5,  300.0},
      {"writer slow, 200 ppm",        -200.0, 128,  128,   0.5,  300.0},
      {"writer fast, large quantum",   200.0, 128, 1024,   1.0,  300.0},
      {"writer slow, large quantum",  -200.0, 128, 1024,   1.0,  300.0},
      {"writer slow, small quantum",  -200.0, 256,   64,   0.3,  300.0},
      {"far apart, 800 ppm",           800.0, 128,  256,   0.5,  300.0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = simulate(c);
    EXPECT_EQ(o.underruns, 0u);
    EXPECT_EQ(o.jumps, 0u);
    // The ratio has found the writer's clock (input frames per output frame).
    EXPECT_NEAR((o.mean_ratio_last_minute - 1.0) * 1e6, c.ppm, 30.0);
    // The ring holds no more than the arrivals' shortfall, the margin and a block:
    // the delay does not grow.
    EXPECT_GE(o.min_leftover_after_settling, 0.0);
    EXPECT_LE(o.max_leftover_after_settling,
              static_cast<double>(std::max(c.block, c.quantum) + c.block / 2) +
                  DriftFollower::kMarginFrames + 64.0);
    // The sine comes out whole: no dropout, skip or repeated stretch.
    EXPECT_LE(o.worst_step, kLargestSineStep);
  }
}

// Same clocks, 128-frame blocks and pulls; at 20 s one pull is late by `stall_ms`. A reader
// that catches up (the next pull comes on time) keeps every frame, and keeps more in stock for
// a while (the early pull found less); one that stays late drops the backlog it left within a
// moment, the frames in the ring are back near the target, and the target stays where it was.
TEST(DriftFollower, DropsOnlyTheBacklogOfAReaderThatStaysLate) {
  struct Stall {
    const char* name;
    double stall_ms;
    bool catches_up;
    std::uint64_t jumps;
    bool target_grows;
  };
  // clang-format off
  const Stall stalls[] = {
      // name                               ms  catches up  jumps  target grows
      {"5 ms late, then on time",          5.0, true,       0,     true},
      {"9 ms late, then on time",          9.0, true,       0,     true},
      {"1 ms late from then on",           1.0, false,      0,     false},
      {"3 ms late from then on",           3.0, false,      1,     false},
      {"3 ms late from then on",           3.0, false,      1,     false},
      {"5 ms late from then on",           5.0, false,      1,     false},
      {"9 ms late from then on",           9.0, false,      1,     false},
  };
  // clang-format on
  for (const Stall& stall : stalls) {
    SCOPED_TRACE(stall.name);
    FrameRing ring(1, 8192);
    DriftFollower follower(ring, 1024, kRate);
    std::vector<float> block(128, 0.25f);
    const float* source[1] = {block.data()};
    std::vector<float> out(128);
    const double period = 128.0 / kRate;
    const double stall_at = 20.0;
    double next_write = 0.0;
    double next_pull = period / 2.0;
    double last_pull_at = next_pull - period;
    double shift = 0.0;  // how late the pulls come
    double leftover_200ms_after = -1.0;
    double target_before = 0.0;
    double target_after = 0.0;  // the largest after the stall
    while (next_pull < stall_at + 2.0) {
      const double pull_at = next_pull + shift;
      if (next_write <= pull_at) {
        ring.write(source, block.size());
        next_write += period;
        continue;
      }
      follower.pull(out, out.size(), (pull_at - last_pull_at) * kRate);
      last_pull_at = pull_at;
      next_pull += period;
      double& target_seen = pull_at < stall_at ? target_before : target_after;
      target_seen = std::max(target_seen, follower.target());
      if (next_pull >= stall_at && shift == 0.0 && pull_at < stall_at) {
        shift = stall.stall_ms / 1000.0;  // the next pull is late
      } else if (stall.catches_up && pull_at >= stall_at) {
        shift = 0.0;
      }
      if (leftover_200ms_after < 0.0 && pull_at >= stall_at + 0.2) {
        leftover_200ms_after = follower.leftover();
      }
    }
    EXPECT_EQ(follower.underruns(), 0u);
    EXPECT_EQ(follower.jumps(), stall.jumps);
    EXPECT_LE(leftover_200ms_after, follower.target() + DriftFollower::kLingerFrames);
    EXPECT_EQ(target_after > target_before, stall.target_grows)
        << target_before << " before, " << target_after << " after";
  }
}

// Same clocks, writes and pulls of 128 frames almost at the same moments: jitter sends some
// pulls before the block they would have found, and the next pull finds two. The ring's highest
// level after a pull is held at the target, so such a pattern takes stock away rather than
// leaving a block more in the ring for as long as it lasts.
TEST(DriftFollower, HoldsTheHighestLevelAtTheTargetWhenBlocksFallUnevenly) {
  FrameRing ring(1, 8192);
  DriftFollower follower(ring, 1024, kRate);
  std::mt19937 random(3);
  std::uniform_real_distribution<double> late(0.0, 0.0003);
  std::vector<float> block(128, 0.25f);
  const float* source[1] = {block.data()};
  std::vector<float> out(128);
  const double period = 128.0 / kRate;
  double next_write = 0.0;
  double next_pull = 0.00005;
  double write_at = next_write + late(random);
  double pull_at = next_pull + late(random);
  double last_pull_at = pull_at - period;
  double sum = 0.0, count = 0.0, highest = 0.0;
  while (next_pull < 60.0) {
    if (write_at <= pull_at) {
      ring.write(source, block.size());
      next_write += period;
      write_at = next_write + late(random);
      continue;
    }
    follower.pull(out, out.size(), (pull_at - last_pull_at) * kRate);
    last_pull_at = pull_at;
    next_pull += period;
    pull_at = next_pull + late(random);
    if (next_pull < 30.0) continue;
    sum += follower.leftover();
    count += 1.0;
    highest = std::max(highest, follower.leftover() - follower.target());
  }
  EXPECT_EQ(follower.underruns(), 0u);
  EXPECT_EQ(follower.jumps(), 0u);
  // Held at the average, the ring would stand at the target on average and a part of a block
  // above it after the pulls that found two.
  EXPECT_LE(sum / count, follower.target() - 16.0) << "highest " << highest;
  EXPECT_LE(highest, 32.0) << "mean " << sum / count << ", target " << follower.target();
}

TEST(DriftFollower, PrimesWithSilenceThenPlaysTheNewestFrames) {
  FrameRing ring(1, 4096);
  DriftFollower follower(ring, 1024, kRate);
  std::vector<float> out(128, 1.0f);
  follower.pull(out, 128, 128.0);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
  // A stale backlog of 30 blocks: the reader keeps only the target and one pull of it.
  std::vector<float> ones(100, 1.0f);
  const float* source[1] = {ones.data()};
  for (int i = 0; i < 30; ++i) ring.write(source, ones.size());
  follower.pull(out, 128, 128.0);
  EXPECT_DOUBLE_EQ(follower.target(), 100.0 + DriftFollower::kMarginFrames);
  EXPECT_NEAR(static_cast<double>(ring.available()), follower.target(), 2.0);
  EXPECT_EQ(follower.underruns(), 0u);
  // After the interpolator's first frames the backlog's samples come out.
  EXPECT_TRUE(std::all_of(out.begin() + 4, out.end(), [](float x) { return x == 1.0f; }));
}

TEST(DriftFollower, CountsAnUnderrunAndPrimesAgain) {
  FrameRing ring(1, 4096);
  DriftFollower follower(ring, 1024, kRate);
  std::vector<float> block(128, 0.25f);
  const float* source[1] = {block.data()};
  std::vector<float> out(128);
  for (int i = 0; i < 8; ++i) ring.write(source, block.size());
  follower.pull(out, 128, 128.0);  // primed: one block and the margin are kept
  ASSERT_GT(ring.available(), 0u);
  for (int i = 0; i < 8 && ring.available() > 0; ++i) follower.pull(out, 128, 128.0);
  ASSERT_EQ(ring.available(), 0u);
  follower.pull(out, 128, 128.0);
  EXPECT_EQ(follower.underruns(), 1u);
  follower.pull(out, 128, 128.0);  // priming: silence, no second underrun
  EXPECT_EQ(follower.underruns(), 1u);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float x) { return x == 0.0f; }));
}

}  // namespace
}  // namespace corvella
