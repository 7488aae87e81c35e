// Writer side: where packets land in the stream, restarts, gaps and late packets.
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "jitter/jitter_buffer.h"
#include "jitter_test_support.h"

namespace corvella {
namespace {

using testing::ramp_value;
using testing::read;
using testing::write_constant;
using testing::write_ramp;

TEST(JitterMsToSamples, TruncatesTowardZeroAndSaturates) {
  struct Row {
    double ms;
    std::int64_t samples;
  };
  const std::vector<Row> rows = {
      {25.0, 1200},
      {0.01, 0},
      {0.03, 1},
      {-5.0, -240},
      {-0.03, -1},
      {10000.0, 480000},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {1e300, std::numeric_limits<std::int64_t>::max()},
      {-1e300, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<std::int64_t>::max()},
  };
  for (const Row& row : rows) EXPECT_EQ(ms_to_samples(row.ms), row.samples) << row.ms;
}

TEST(JitterPlacement, FirstPacketLandsAtPositionZeroWhateverItsIndex) {
  for (std::uint32_t index : {0u, 123456789u, 0xFFFFFFFFu}) {
    JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
    write_constant(jb, index, 100, 0.25f);
    const JitterStats& s = jb.stats();
    EXPECT_EQ(s.write_head.load(), 100) << index;
    EXPECT_EQ(s.generation.load(), 1u);
    EXPECT_EQ(s.packets.load(), 1u);
    EXPECT_EQ(s.last_packet_frames.load(), 100u);
    EXPECT_EQ(s.gap_samples.load(), 0u);
  }
}

TEST(JitterPlacement, IndexWrappingPast32BitsContinuesTheStream) {
  JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
  const std::uint32_t base = 0xFFFFFFFFu - 199u;  // 200 samples before the wrap
  write_ramp(jb, base, 0, 480);
  write_ramp(jb, base, 480, 480);  // sample_index 280 after wrapping
  write_ramp(jb, base, 960, 480);
  const JitterStats& s = jb.stats();
  EXPECT_EQ(s.generation.load(), 1u);
  EXPECT_EQ(s.write_head.load(), 1440);
  EXPECT_EQ(s.gap_samples.load(), 0u);
}

// After 2^32 samples (about 24.9 hours) the index reaches the stream's base again: the position
// then falls back by 2^32, far outside the one-second window, and the stream starts over.
TEST(JitterPlacement, IndexReachingTheBaseAgainRestartsTheStream) {
  JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
  const std::uint32_t base = 1000;
  const std::int64_t wrap = std::int64_t{1} << 32;
  // One-sample packets just under a second apart carry max_end along without a restart.
  for (std::int64_t position = 0; position < wrap - 1; position += 47999) {
    write_ramp(jb, base, position, 1);
  }
  write_ramp(jb, base, wrap - 1, 1);  // sample_index base - 1: still the same stream
  const JitterStats& s = jb.stats();
  ASSERT_EQ(s.generation.load(), 1u);
  write_ramp(jb, base, wrap, 1);  // sample_index == base
  EXPECT_EQ(s.generation.load(), 2u);
  EXPECT_EQ(s.write_head.load(), 1);
}

// A packet may start up to one second (48000 samples) away from the highest end so far.
TEST(JitterPlacement, OneSecondWindowAroundTheHighestEnd) {
  struct Row {
    std::int64_t offset;  // packet start relative to max_end
    bool restarts;
  };
  const std::vector<Row> rows = {{48000, false}, {48001, true}, {-48000, false}, {-48001, true}};
  for (const Row& row : rows) {
    JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
    const std::uint32_t base = 1000;
    // Two accepted one-second leaps put max_end far enough from 0 to look backwards too.
    write_ramp(jb, base, 0, 480);
    write_ramp(jb, base, 48480, 480);
    write_ramp(jb, base, 96960, 480);
    const std::int64_t max_end = 97440;
    const std::uint64_t gaps_before = jb.stats().gap_samples.load();
    ASSERT_EQ(gaps_before, 96000u);
    ASSERT_EQ(jb.stats().generation.load(), 1u);

    write_ramp(jb, base, max_end + row.offset, 480);
    const JitterStats& s = jb.stats();
    EXPECT_EQ(s.generation.load(), row.restarts ? 2u : 1u) << row.offset;
    EXPECT_EQ(s.packets.load(), 4u);
    if (row.restarts) {
      EXPECT_EQ(s.write_head.load(), 480) << row.offset;
    } else if (row.offset > 0) {
      EXPECT_EQ(s.gap_samples.load(), gaps_before + static_cast<std::uint64_t>(row.offset));
    } else {
      // Behind the highest end: written in place (the reader is still at 0), no new gap.
      EXPECT_EQ(s.gap_samples.load(), gaps_before) << row.offset;
    }
  }
}

TEST(JitterPlacement, RestartStreamMakesTheNextPacketANewStream) {
  JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
  write_ramp(jb, 5000, 0, 480);
  write_ramp(jb, 5000, 480, 480);
  jb.restart_stream();
  write_ramp(jb, 5000, 960, 480);  // contiguous, yet the stream starts over
  const JitterStats& s = jb.stats();
  EXPECT_EQ(s.generation.load(), 2u);
  EXPECT_EQ(s.write_head.load(), 480);
  EXPECT_EQ(s.read_head.load(), 0);
  // The new base is this packet's own index: the next one continues it.
  write_ramp(jb, 5000, 1440, 480);
  EXPECT_EQ(s.generation.load(), 2u);
  EXPECT_EQ(s.write_head.load(), 960);
}

TEST(JitterPlacement, GapsAreSilentAndLaterPacketsFillTheirPlace) {
  // The target equals what is queued, so the reader primes without skipping anything.
  JitterBuffer jb(1312, 1200, ReaderMode::kFadeToSilence);
  const std::uint32_t base = 70000;
  write_ramp(jb, base, 0, 480);
  write_ramp(jb, base, 960, 480);  // hole [480, 960)
  EXPECT_EQ(jb.stats().gap_samples.load(), 480u);
  write_ramp(jb, base, 480, 240);  // fills the first half of the hole, out of order
  EXPECT_EQ(jb.stats().gap_samples.load(), 480u);
  EXPECT_EQ(jb.stats().write_head.load(), 1440);

  std::int64_t position = 0;
  for (int block = 0; block < 11; ++block) {
    const std::vector<float> out = read(jb, 128);
    for (std::size_t j = 0; j < out.size(); ++j, ++position) {
      const bool in_hole = position >= 720 && position < 960;
      const float expected =
          in_hole ? 0.0f : testing::fade_in_gain(static_cast<std::uint64_t>(position)) *
                               ramp_value(position);
      ASSERT_EQ(out[j], expected) << position;
    }
  }
  EXPECT_EQ(jb.stats().underruns.load(), 0u);
}

TEST(JitterPlacement, PacketEndingAtTheReadHeadIsLate) {
  JitterBuffer jb(100, 1200, ReaderMode::kFadeToSilence);
  const std::uint32_t base = 5000;
  write_ramp(jb, base, 0, 228);
  read(jb, 128);
  const JitterStats& s = jb.stats();
  ASSERT_EQ(s.read_head.load(), 128);

  write_ramp(jb, base, 78, 50);  // ends exactly at read_head
  EXPECT_EQ(s.late_packets.load(), 1u);
  EXPECT_EQ(s.packets.load(), 2u);
  EXPECT_EQ(s.last_packet_frames.load(), 50u);

  write_ramp(jb, base, 79, 50);  // one sample past it: not late
  EXPECT_EQ(s.late_packets.load(), 1u);
  EXPECT_EQ(s.packets.load(), 3u);
  EXPECT_EQ(s.write_head.load(), 228);
  EXPECT_EQ(s.generation.load(), 1u);
}

}  // namespace
}  // namespace corvella
