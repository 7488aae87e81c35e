// A phone clock off the output clock, and a target that rises: the reader stretches the stream by
// one sample per block instead of running dry, and skips as before when it runs fast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "jitter/jitter_buffer.h"
#include "jitter_test_support.h"

namespace corvella {
namespace {

constexpr std::size_t kBlock = 128;
constexpr double kOutputRate = 48000.0;
constexpr std::int64_t kCodePeriod = std::int64_t{1} << 21;

// The position-coded ramp of the other jitter tests, repeating every 2^21 positions (44 s) so
// that it stays exact in float however long the stream runs.
float coded(std::int64_t position) { return testing::ramp_value(position % kCodePeriod); }

// A phone sending a ramp in packets of `packet` samples on a clock `ppm` off the output's, each
// packet reaching the receiver `delay_s(k)` after its last sample was captured; the output reads
// blocks of 128 frames at exactly 48 kHz.
class SimulatedLink {
 public:
  SimulatedLink(JitterBuffer& jb, std::size_t packet, double ppm,
                std::function<double(std::int64_t)> delay_s)
      : jb_(jb),
        packet_(packet),
        phone_rate_(kOutputRate * (1.0 + ppm * 1e-6)),
        delay_s_(std::move(delay_s)),
        out_(kBlock) {}

  // Hands over every packet that has arrived by the next read, then reads the block.
  const std::vector<float>& next_block() {
    const double read_s = static_cast<double>(blocks_) * kBlock / kOutputRate;
    while (arrival_s(next_packet_) <= read_s) {
      const std::int64_t position = next_packet_ * static_cast<std::int64_t>(packet_);
      std::vector<float> samples(packet_);
      for (std::size_t i = 0; i < packet_; ++i) {
        samples[i] = coded(position + static_cast<std::int64_t>(i));
      }
      jb_.write_packet(kBase + static_cast<std::uint32_t>(position), samples,
                       arrival_s(next_packet_));
      ++next_packet_;
    }
    const JitterStats& s = jb_.stats();
    queued_before_read_ = s.write_head.load() - s.read_head.load();
    jb_.read_block(out_);
    ++blocks_;
    return out_;
  }

  double seconds() const { return static_cast<double>(blocks_) * kBlock / kOutputRate; }
  // write_head - read_head as the last read found it.
  std::int64_t queued_before_read() const { return queued_before_read_; }

 private:
  static constexpr std::uint32_t kBase = 0xfff00000u;  // wraps past 2^32 early on

  double arrival_s(std::int64_t k) const {
    const double captured_s =
        static_cast<double>((k + 1) * static_cast<std::int64_t>(packet_)) / phone_rate_;
    return captured_s + delay_s_(k);
  }

  JitterBuffer& jb_;
  std::size_t packet_;
  double phone_rate_;
  std::function<double(std::int64_t)> delay_s_;
  std::vector<float> out_;
  std::int64_t blocks_ = 0;
  std::int64_t next_packet_ = 0;
  std::int64_t queued_before_read_ = 0;
};

double one_ms(std::int64_t) { return 0.001; }

// Decodes every full-gain sample back to its position (modulo the code's period) and checks the
// order: each sample is the next position, except that the first sample of a block may repeat
// the last one played (a stretch) or pass over one position (a skip).
class OrderCheck {
 public:
  void block(const std::vector<float>& out) {
    for (std::size_t j = 0; j < out.size(); ++j) {
      const double offset = (static_cast<double>(out[j]) - 0.5) * 4194304.0;
      const auto position = static_cast<std::int64_t>(std::llround(offset));
      if (out[j] == 0.0f || position < 0 || coded(position) != out[j]) {
        ++not_audio_;
        continue;
      }
      if (last_ >= 0) {
        const std::int64_t step = (position - last_ + kCodePeriod) % kCodePeriod;
        if (step == 0 && j == 0) {
          ++repeats_;
        } else if (step == 2 && j == 0) {
          ++skips_;
        } else if (step != 1) {
          ++out_of_order_;
        }
      }
      last_ = position;
    }
  }
  std::uint64_t not_audio() const { return not_audio_; }
  std::uint64_t out_of_order() const { return out_of_order_; }
  std::uint64_t repeats() const { return repeats_; }
  std::uint64_t skips() const { return skips_; }

 private:
  std::int64_t last_ = -1;
  std::uint64_t not_audio_ = 0;
  std::uint64_t out_of_order_ = 0;
  std::uint64_t repeats_ = 0;
  std::uint64_t skips_ = 0;
};

// The first packets meet the initial 5 ms target, which is shorter than a 10 ms packet: start-up
// may underrun until the 16th packet sets the real target. Checks begin after it.
constexpr double kStartUpS = 1.0;

// Every sample after start-up comes out in order, with repeats only while the phone is slow
// and skips only while it is fast, and the queue stays within a few ms of its target. (With
// packets of 960 samples the target exceeds twice the jump threshold, so a fast phone is caught
// up by jumps rather than skips, as it always was; only the slow case is checked there.)
TEST(JitterClockDrift, RampComesOutInOrderWithOnlyStretchesOrSkips) {
  struct Row {
    std::size_t packet;
    double ppm;
  };
  const std::vector<Row> rows = {{480, -200}, {480, 200}, {256, -200}, {256, 200}, {960, -200}};
  for (const Row& row : rows) {
    JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
    SimulatedLink link(jb, row.packet, row.ppm, one_ms);
    OrderCheck order;
    std::uint64_t start_up_underruns = 0;
    std::int64_t lowest = INT64_MAX;
    std::int64_t highest = INT64_MIN;
    while (link.seconds() < 120.0) {
      const std::vector<float>& out = link.next_block();
      if (link.seconds() <= kStartUpS) {
        start_up_underruns = jb.stats().underruns.load();
        continue;
      }
      order.block(out);
      const std::int64_t off_target =
          link.queued_before_read() - static_cast<std::int64_t>(kBlock) - jb.stats().target.load();
      lowest = std::min(lowest, off_target);
      highest = std::max(highest, off_target);
    }
    SCOPED_TRACE(::testing::Message() << row.packet << " samples, " << row.ppm << " ppm");
    EXPECT_EQ(jb.stats().underruns.load(), start_up_underruns);
    EXPECT_EQ(order.not_audio(), 0u);
    EXPECT_EQ(order.out_of_order(), 0u);
    // 200 ppm of 48 kHz is 9.6 samples a second, over 119 s about 1140 samples, less what
    // the queue had in hand above or below its target.
    if (row.ppm < 0) {
      EXPECT_EQ(order.skips(), 0u);
      EXPECT_GT(order.repeats(), 600u);
    } else {
      EXPECT_EQ(order.repeats(), 0u);
      EXPECT_GT(order.skips(), 600u);
    }
    // Before each read the queue beyond the block lies between the target less one packet
    // (just before an arrival) and the target plus the skip's margin: within a few ms of it.
    EXPECT_GE(lowest, -static_cast<std::int64_t>(row.packet) - 144);
    EXPECT_LE(highest, std::max<std::int64_t>(jb.stats().target.load() / 2, 64) + 144);
  }
}

// Ten minutes on a perfect link with the phone 200 ppm slow: without stretching, the queue
// would drain by 9.6 samples a second and run dry every minute or two.
TEST(JitterClockDrift, SlowPhoneNeverRunsDryInTenMinutes) {
  for (std::size_t packet : {480u, 960u}) {
    JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
    SimulatedLink link(jb, packet, -200, one_ms);
    std::uint64_t start_up_underruns = 0;
    while (link.seconds() < 600.0) {
      link.next_block();
      if (link.seconds() <= kStartUpS) start_up_underruns = jb.stats().underruns.load();
    }
    EXPECT_EQ(jb.stats().underruns.load(), start_up_underruns) << packet;
    EXPECT_EQ(jb.stats().generation.load(), 1u) << packet;
  }
}

// A target that rises while the queue sits at the old one: the reader stretches up to it
// instead of waiting for an underrun to re-prime. Packets of 128 samples keep the queue steady
// enough that the old target never runs dry, so without stretching it would stay short.
TEST(JitterClockDrift, QueueGrowsToARaisedTargetWithoutADropout) {
  JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
  // On time for 10 s, then every tenth packet 2 ms late.
  const auto delay = [](std::int64_t k) { return k > 3750 && k % 10 == 0 ? 0.003 : 0.001; };
  SimulatedLink link(jb, 128, 0, delay);
  OrderCheck order;
  while (link.seconds() < 10.0) order.block(link.next_block());
  const std::int64_t old_target = jb.stats().target.load();
  ASSERT_EQ(old_target, 48 + 24 + 128);
  std::int64_t highest_late = 0;
  while (link.seconds() < 40.0) {
    order.block(link.next_block());
    if (link.seconds() > 35.0) highest_late = std::max(highest_late, link.queued_before_read());
  }
  const std::int64_t new_target = jb.stats().target.load();
  EXPECT_GT(new_target, old_target + 48);
  EXPECT_EQ(jb.stats().underruns.load(), 0u);
  EXPECT_EQ(order.out_of_order(), 0u);
  EXPECT_GT(order.repeats(), 0u);
  // The queue has caught up with the raised target.
  EXPECT_GE(highest_late, new_target + static_cast<std::int64_t>(kBlock));
}

}  // namespace
}  // namespace corvella
