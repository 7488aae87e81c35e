// The adaptive target from the delay histogram, fixed mode and the target's bounds.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "jitter/jitter_buffer.h"
#include "jitter_test_support.h"

namespace corvella {
namespace {

using testing::write_ramp;

// Packets of n samples, the first on time (it sets the no-delay baseline), the rest all
// `late_by` seconds after their media time.
void stream_with_delay(JitterBuffer& jb, int packets, std::size_t n, double late_by,
                       std::int64_t first_position = 0) {
  for (int i = 0; i < packets; ++i) {
    const std::int64_t position = first_position + i * static_cast<std::int64_t>(n);
    write_ramp(jb, 3000, position, n, i == 0 ? 0.0 : late_by);
  }
}

TEST(JitterTarget, RecomputedEverySixteenthPacketFromThe98thPercentile) {
  JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
  // 1.75 ms late lands in bin 3 ([1.5 ms, 2 ms)); only the baseline packet is in bin 0.
  stream_with_delay(jb, 15, 480, 0.00175);
  EXPECT_EQ(jb.stats().target.load(), 240);
  write_ramp(jb, 3000, 15 * 480, 480, 0.00175);
  // 1 ms + 4 bins of 0.5 ms + one packet: 48 + 96 + 480.
  EXPECT_EQ(jb.stats().target.load(), 624);
}

TEST(JitterTarget, TargetAndHistogramSurviveAStreamRestart) {
  JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
  stream_with_delay(jb, 16, 480, 0.00175);
  ASSERT_EQ(jb.stats().target.load(), 624);
  jb.restart_stream();
  write_ramp(jb, 3000, 0, 480);
  EXPECT_EQ(jb.stats().generation.load(), 2u);
  EXPECT_EQ(jb.stats().target.load(), 624);
}

TEST(JitterTarget, FixedModeNeverChanges) {
  struct Row {
    std::int64_t fixed;
    std::int64_t target;
  };
  // A negative --jitter is fixed mode holding the initial 240 samples.
  for (const Row& row : std::vector<Row>{{500, 500}, {1, 1}, {-240, 240}}) {
    JitterBuffer jb(row.fixed, 1200, ReaderMode::kFadeToSilence);
    EXPECT_EQ(jb.stats().target.load(), row.target) << row.fixed;
    stream_with_delay(jb, 48, 480, 0.004);
    EXPECT_EQ(jb.stats().target.load(), row.target) << row.fixed;
  }
}

TEST(JitterTarget, CeilingBelowTheFloorWins) {
  struct Row {
    std::int64_t max_target;
    std::int64_t target;
  };
  // A negative ceiling would make the reader run ahead of the writer; it acts as 0.
  for (const Row& row : std::vector<Row>{{1200, 624}, {600, 600}, {63, 63}, {0, 0}, {-10, 0}}) {
    JitterBuffer jb(0, row.max_target, ReaderMode::kFadeToSilence);
    stream_with_delay(jb, 16, 480, 0.00175);
    EXPECT_EQ(jb.stats().target.load(), row.target) << row.max_target;
  }
}

// A phone clock 200 ppm slow makes every packet 0.2 ms later per second than the one before
// on a perfect link; the baseline follows, so the target stays where an on-time stream puts it.
TEST(JitterTarget, BaselineFollowsASlowPhoneClock) {
  for (const std::size_t n : {128u, 480u, 960u}) {
    JitterBuffer jb(0, 4800, ReaderMode::kFadeToSilence);
    const double phone_rate = 48000.0 * (1.0 - 200e-6);
    const auto packets =
        static_cast<std::int64_t>(120.0 * phone_rate) / static_cast<std::int64_t>(n);
    for (std::int64_t k = 0; k < packets; ++k) {
      const std::int64_t position = k * static_cast<std::int64_t>(n);
      const double arrival_s = static_cast<double>(position + static_cast<std::int64_t>(n)) / phone_rate;
      const std::vector<float> samples(n, 0.25f);
      jb.write_packet(static_cast<std::uint32_t>(position), samples, arrival_s + 0.001);
    }
    EXPECT_EQ(jb.stats().target.load(), 48 + 24 + static_cast<std::int64_t>(n)) << n;
  }
}

// 1 ms + one bin + the packet is at least 72 samples, so the floor of 64 only shows
// as the value that a ceiling below it undercuts.
TEST(JitterTarget, SmallestAdaptiveTargetIsOneMsOneBinAndThePacket) {
  JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
  stream_with_delay(jb, 16, 1, 0.0);
  EXPECT_EQ(jb.stats().target.load(), 48 + 24 + 1);
}

// Whatever --jitter or --max ask for, the target leaves room in the ring for one largest
// packet behind a full queue.
TEST(JitterTarget, BoundedByTheRingWhateverTheConfiguration) {
  EXPECT_EQ(JitterBuffer::kTargetCeiling, 16004);
  JitterBuffer ten_seconds(ms_to_samples(10000.0), 1200, ReaderMode::kFadeToSilence);
  EXPECT_EQ(ten_seconds.stats().target.load(), JitterBuffer::kTargetCeiling);
  EXPECT_EQ(ten_seconds.fixed_target(), 480000);
  JitterBuffer huge(ms_to_samples(1e300), 1200, ReaderMode::kFadeToSilence);
  EXPECT_EQ(huge.stats().target.load(), JitterBuffer::kTargetCeiling);

  // Largest packets arriving 200 ms late: bin 159, 48 + 160 * 24 + 16380 = 20268 samples.
  JitterBuffer adaptive(0, ms_to_samples(1000.0), ReaderMode::kFadeToSilence);
  stream_with_delay(adaptive, 16, 16380, 0.2);
  EXPECT_EQ(adaptive.stats().target.load(), JitterBuffer::kTargetCeiling);
  JitterBuffer below(0, 10000, ReaderMode::kFadeToSilence);
  stream_with_delay(below, 16, 16380, 0.2);
  EXPECT_EQ(below.stats().target.load(), 10000);
}

}  // namespace
}  // namespace corvella
