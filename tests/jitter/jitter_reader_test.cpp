// Reader side: priming, fade-in, catch-up by skip or jump, underrun fade-out and re-priming.
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "jitter/jitter_buffer.h"
#include "jitter_test_support.h"

namespace corvella {
namespace {

using testing::fade_in_gain;
using testing::ramp_value;
using testing::read;
using testing::write_constant;
using testing::write_ramp;

TEST(JitterReader, SilentUntilTargetPlusBlockIsQueuedThenFadesIn) {
  JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);  // adaptive, initial target 240
  const std::uint32_t base = 777;
  const JitterStats& s = jb.stats();
  EXPECT_EQ(s.target.load(), 240);

  const std::vector<float> before_any = read(jb, 128);
  EXPECT_EQ(before_any, std::vector<float>(128, 0.0f));

  write_ramp(jb, base, 0, 300);
  write_ramp(jb, base, 300, 67);  // 367 queued: one short of 240 + 128
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read(jb, 128), std::vector<float>(128, 0.0f));
  }
  EXPECT_EQ(s.read_head.load(), 0);
  EXPECT_EQ(s.underruns.load(), 0u);

  write_ramp(jb, base, 367, 1);
  const std::vector<float> out = read(jb, 128);
  for (std::size_t j = 0; j < out.size(); ++j) {
    ASSERT_EQ(out[j], fade_in_gain(j) * ramp_value(static_cast<std::int64_t>(j))) << j;
  }
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(s.read_head.load(), 128);
}

TEST(JitterReader, FadeInRisesOverNinetySixSamplesAcrossBlocks) {
  JitterBuffer jb(100, 1200, ReaderMode::kFadeToSilence);
  write_constant(jb, 0, 164, 1.0f);  // exactly target + block
  std::vector<float> played;
  for (int block = 0; block < 3; ++block) {
    const std::vector<float> out = read(jb, 64);
    played.insert(played.end(), out.begin(), out.end());
    write_constant(jb, static_cast<std::uint32_t>(164 + 64 * block), 64, 1.0f);
  }
  for (std::size_t j = 0; j < played.size(); ++j) {
    const float expected = j < 96 ? static_cast<float>(j) / 96.0f : 1.0f;
    ASSERT_EQ(played[j], expected) << j;
  }
  EXPECT_EQ(played[95], 95.0f / 96.0f);
  EXPECT_EQ(jb.stats().underruns.load(), 0u);
}

// With the fade-in done and the queue at target + block + excess, one read either plays on,
// drops one sample, or jumps to leave exactly `target` queued after the block.
TEST(JitterReader, CatchUpSkipsOneSampleOrJumps) {
  enum class Action { kNone, kSkip, kJump };
  struct Row {
    std::int64_t target;
    std::int64_t excess;
    Action action;
  };
  const std::vector<Row> rows = {
      {240, 120, Action::kNone}, {240, 121, Action::kSkip}, {240, 384, Action::kSkip},
      {240, 385, Action::kJump}, {100, 64, Action::kNone},  {100, 65, Action::kSkip},
      {100, 385, Action::kJump},
  };
  const std::int64_t count = 128;
  for (const Row& row : rows) {
    JitterBuffer jb(row.target, 1200, ReaderMode::kFadeToSilence);
    const JitterStats& s = jb.stats();
    const std::uint32_t base = 9000;
    write_ramp(jb, base, 0, static_cast<std::size_t>(row.target + count));
    read(jb, count);  // primes with nothing to catch up; the fade-in ends within the block
    ASSERT_EQ(s.read_head.load(), count);

    const std::int64_t head = s.write_head.load();
    write_ramp(jb, base, head, static_cast<std::size_t>(count + row.excess));
    const std::vector<float> out = read(jb, static_cast<std::size_t>(count));
    const std::int64_t write_head = s.write_head.load();

    std::int64_t start = count;
    if (row.action == Action::kSkip) start = count + 1;
    if (row.action == Action::kJump) start = write_head - row.target - count;
    EXPECT_EQ(s.read_head.load(), start + count) << row.target << " " << row.excess;
    for (std::size_t j = 0; j < out.size(); ++j) {
      const float gain = row.action == Action::kJump ? fade_in_gain(j) : 1.0f;
      ASSERT_EQ(out[j], gain * ramp_value(start + static_cast<std::int64_t>(j)))
          << row.target << " " << row.excess << " " << j;
    }
    if (row.action == Action::kJump) {
      EXPECT_EQ(write_head - s.read_head.load(), row.target);
    }
    EXPECT_EQ(s.underruns.load(), 0u);
  }
}

// Expected output of a primed reader (fade-in done, constant 1.0) that gets m of 256 samples.
std::vector<float> faded_out_block(std::size_t m, std::size_t count) {
  std::vector<float> expected(count, 0.0f);
  const std::size_t k = std::min<std::size_t>(m, 96);
  for (std::size_t j = 0; j < m; ++j) expected[j] = 1.0f;
  for (std::size_t i = 0; i < k; ++i) {
    expected[m - k + i] *= static_cast<float>(k - i) / static_cast<float>(k);
  }
  return expected;
}

TEST(JitterReader, UnderrunFadesOutThenWaitsToPrimeAgain) {
  const std::size_t count = 256;
  for (std::size_t m : {1u, 50u, 96u, 97u, 200u}) {
    // The target equals m: after the priming block exactly m samples remain.
    JitterBuffer jb(static_cast<std::int64_t>(m), 1200, ReaderMode::kFadeToSilence);
    const JitterStats& s = jb.stats();
    write_constant(jb, 0, m + count, 1.0f);
    read(jb, count);
    const std::vector<float> out = read(jb, count);
    EXPECT_EQ(out, faded_out_block(m, count)) << m;
    EXPECT_EQ(out[m - 1], 1.0f / static_cast<float>(std::min<std::size_t>(m, 96))) << m;
    EXPECT_EQ(s.underruns.load(), 1u) << m;
    EXPECT_EQ(s.read_head.load(), static_cast<std::int64_t>(m + count));

    // Not primed any more: short of target + block it stays silent and counts nothing.
    const auto next_index = static_cast<std::uint32_t>(m + count);
    write_constant(jb, next_index, m + count - 1, 1.0f);
    EXPECT_EQ(read(jb, count), std::vector<float>(count, 0.0f)) << m;
    EXPECT_EQ(s.underruns.load(), 1u);
    write_constant(jb, static_cast<std::uint32_t>(next_index + m + count - 1), 1, 1.0f);
    const std::vector<float> again = read(jb, count);
    for (std::size_t j = 0; j < count; ++j) ASSERT_EQ(again[j], fade_in_gain(j)) << m << " " << j;
  }
}

TEST(JitterReader, EmptyQueueWhilePrimedIsAnUnderrunOfSilence) {
  // A zero ceiling brings the adaptive target to 0 at the 16th packet, so a primed reader
  // can find nothing at all queued.
  JitterBuffer jb(0, 0, ReaderMode::kFadeToSilence);
  for (std::uint32_t i = 0; i < 16; ++i) write_constant(jb, i * 8, 8, 1.0f);
  ASSERT_EQ(jb.stats().target.load(), 0);
  read(jb, 128);  // primes on exactly 128 queued and plays them
  ASSERT_EQ(jb.stats().underruns.load(), 0u);
  EXPECT_EQ(read(jb, 128), std::vector<float>(128, 0.0f));
  EXPECT_EQ(jb.stats().underruns.load(), 1u);
  EXPECT_EQ(jb.stats().read_head.load(), 128);
}

TEST(JitterReader, NewGenerationRestartsTheReaderAtZero) {
  JitterBuffer jb(100, 1200, ReaderMode::kFadeToSilence);
  const JitterStats& s = jb.stats();
  write_ramp(jb, 400, 0, 2000);
  read(jb, 128);
  ASSERT_GT(s.read_head.load(), 0);

  // Far outside the window: a new stream whose first sample is position 0.
  write_ramp(jb, 400, 200000, 200);
  ASSERT_EQ(s.generation.load(), 2u);
  EXPECT_EQ(read(jb, 128), std::vector<float>(128, 0.0f));  // 200 < 100 + 128 queued
  EXPECT_EQ(s.read_head.load(), 0);
  write_ramp(jb, 400, 200200, 28);
  const std::vector<float> out = read(jb, 128);
  for (std::size_t j = 0; j < out.size(); ++j) {
    ASSERT_EQ(out[j], fade_in_gain(j) * ramp_value(200000 + static_cast<std::int64_t>(j))) << j;
  }
  EXPECT_EQ(s.read_head.load(), 128);
}

// Through priming, jumps, skips, stretches, underruns and waits, every sample a block plays
// is the one play_position names: sample j of the block is position play_position + j.
TEST(JitterReader, PlayPositionNamesEverySamplePlayed) {
  JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
  const JitterStats& s = jb.stats();
  const std::uint32_t base = 4242;
  std::mt19937 random(5);
  // Packets of 480 samples arriving 0-10 ms late, with a 60 ms stall every 50 packets (an
  // underrun, then a backlog the reader jumps over) and 1 ms of catch-up between stalls.
  std::vector<double> arrival;
  for (std::int64_t k = 0; k < 1000; ++k) {
    const double captured = static_cast<double>(k + 1) * 0.01;
    double delay = std::uniform_real_distribution<double>(0.0, 0.01)(random);
    if (k % 50 == 49) delay = 0.06;
    arrival.push_back(std::max(captured + delay, arrival.empty() ? 0.0 : arrival.back()));
  }
  std::size_t next = 0;
  std::int64_t exact = 0;
  std::int64_t nonzero = 0;
  std::int64_t jumps = 0;
  std::int64_t skips = 0;
  std::int64_t stretches = 0;
  std::int64_t previous = 0;
  for (std::int64_t b = 0; b * 128 < 1000 * 480; ++b) {
    const double read_s = static_cast<double>(b * 128) / 48000.0;
    for (; next < arrival.size() && arrival[next] <= read_s; ++next) {
      write_ramp(jb, base, static_cast<std::int64_t>(next) * 480, 480,
                 arrival[next] - static_cast<double>(next + 1) * 0.01);
    }
    const std::vector<float> out = read(jb, 128);
    const std::int64_t first = s.play_position.load();
    if (b > 0 && first - previous > 129) ++jumps;
    if (first - previous == 129) ++skips;
    if (first - previous == 127) ++stretches;
    previous = first;
    for (std::size_t j = 0; j < out.size(); ++j) {
      if (out[j] == 0.0f) continue;
      ++nonzero;
      const float v = ramp_value(first + static_cast<std::int64_t>(j));
      ASSERT_GT(out[j], 0.0f) << b << " " << j;
      ASSERT_LE(out[j], v) << b << " " << j;
      if (out[j] == v) ++exact;
    }
  }
  EXPECT_GT(s.underruns.load(), 5u);
  EXPECT_GT(jumps, 5);
  EXPECT_GT(skips + stretches, 0);
  // Only fades play a sample below its full value.
  EXPECT_GT(exact, nonzero * 95 / 100);
}

// On a link that delivers every packet in time, both readers play the stream unchanged once
// started, and play_position names each sample.
TEST(JitterReader, PlayPositionOfAnUnbrokenStreamInEveryMode) {
  for (ReaderMode mode : {ReaderMode::kConceal, ReaderMode::kFadeToSilence}) {
    JitterBuffer jb(240, 1200, mode);
    const JitterStats& s = jb.stats();
    std::int64_t written = 0;
    std::int64_t exact = 0;
    std::int64_t previous = -1;
    for (int b = 0; b < 400; ++b) {
      // Packets of 64 keep target + block + 40..104 queued: nothing to skip or stretch.
      while (written < b * 128 + 128 + 280) {
        write_ramp(jb, 55, written, 64);
        written += 64;
      }
      const std::vector<float> out = read(jb, 128);
      const std::int64_t first = s.play_position.load();
      if (b >= 10) {
        ASSERT_EQ(first, previous + 128) << static_cast<int>(mode) << " " << b;
        for (std::size_t j = 0; j < out.size(); ++j) {
          if (out[j] == ramp_value(first + static_cast<std::int64_t>(j))) ++exact;
        }
      }
      previous = first;
    }
    EXPECT_EQ(exact, 390 * 128) << static_cast<int>(mode);
  }
}

}  // namespace
}  // namespace corvella
