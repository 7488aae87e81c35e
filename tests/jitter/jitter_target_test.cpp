// The adaptive target from the delay histogram, fixed mode and the target's bounds.
#include <cmath>
#include <cstdint>
#include <random>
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

// A sender as browsers make them, played in simulated time: packets of `packet` samples made
// every packet's worth of audio, sent `burst` at a time (a pair now and then for `pair_every`),
// over a link that may hold them back; read in 128-frame blocks at the output clock for 8 s.
struct Sender {
  const char* what;
  std::size_t packet;
  int burst;           // packets sent together, every burst * packet samples
  int pair_every;      // with burst 1: every this many sends is a pair instead (0: never)
  double stall_every;  // seconds between 300 ms stalls of the link that let it all go at once
  bool congested;      // log-normal delays of a busy link (median 3 ms), delivered in order
};

struct Played {
  std::int64_t target;
  std::uint64_t underruns_after_2s;
};

// When each packet reaches the receiver.
std::vector<double> arrivals(const Sender& sender, double seconds) {
  const auto n = static_cast<double>(sender.packet);
  std::mt19937 random(7);
  std::lognormal_distribution<double> delay(std::log(0.003), 1.3);
  std::vector<double> times;
  for (std::int64_t index = 0; static_cast<double>(index + 1) * n / 48000.0 < seconds; ++index) {
    std::int64_t group = sender.burst;
    if (sender.burst == 1 && sender.pair_every > 0 && index % sender.pair_every == 0) group = 2;
    const std::int64_t first_of_group = index - index % group;
    double arrival = static_cast<double>(first_of_group + group) * n / 48000.0;
    if (sender.stall_every > 0.0 && arrival > 1.0) {
      const double stall_end = std::floor(arrival / sender.stall_every) * sender.stall_every + 0.3;
      if (arrival < stall_end) arrival = stall_end;
    }
    if (sender.congested) arrival += std::min(delay(random), 0.15);
    if (!times.empty()) arrival = std::max(arrival, times.back() + 0.00005);
    times.push_back(arrival);
  }
  return times;
}

Played play(const Sender& sender, std::int64_t max_target) {
  JitterBuffer jb(0, max_target, ReaderMode::kConceal);
  constexpr std::size_t kBlock = 128;
  const std::vector<double> arrival = arrivals(sender, 8.0);
  std::size_t next = 0;
  std::vector<float> block(kBlock);
  std::uint64_t underruns_at_2s = 0;
  for (std::int64_t played = 0; played < 8 * 48000; played += kBlock) {
    const double now = static_cast<double>(played) / 48000.0;
    if (played < 2 * 48000) underruns_at_2s = jb.stats().underruns.load();
    for (; next < arrival.size() && arrival[next] <= now; ++next) {
      const auto position = static_cast<std::int64_t>(next * sender.packet);
      const double media_end = static_cast<double>(position + sender.packet) / 48000.0;
      write_ramp(jb, 3000, position, sender.packet, arrival[next] - media_end);
    }
    jb.read_block(block);
  }
  return {jb.stats().target.load(), jb.stats().underruns.load() - underruns_at_2s};
}

// A sender that sends its packets in bursts gets the queue its bursts need, whatever the
// ceiling: below it, the reader would run dry before every burst. Steady senders, and a link
// that holds packets back now and then, keep the ceiling they had.
TEST(JitterTarget, BurstsOfTheSenderAreWaitedForAndTheLinksAreNot) {
  const struct {
    Sender sender;
    std::int64_t max_target;
    std::int64_t lowest, highest;  // the target
  } cases[] = {
      {{"steady 10 ms packets", 480, 1, 0, 0.0, false}, 1200, 552, 552},
      {{"steady, a pair in 20 sends", 480, 1, 20, 0.0, false}, 1200, 552, 1200},
      {{"pairs every 20 ms", 480, 2, 0, 0.0, false}, 1200, 960, 960 + 240},
      {{"one send in two a pair", 480, 1, 2, 0.0, false}, 1200, 960, 960 + 240},
      {{"pairs every 20 ms, ceiling 15 ms", 480, 2, 0, 0.0, false}, 720, 960, 960 + 240},
      {{"four every 40 ms", 480, 4, 0, 0.0, false}, 1200, 1920, 1920 + 240},
      {{"four every 40 ms, ceiling 10 ms", 480, 4, 0, 0.0, false}, 480, 1920, 1920},
      {{"steady, the link stalls every 2 s", 480, 1, 0, 2.0, false}, 1200, 552, 1200},
      {{"steady over a congested link", 480, 1, 0, 0.0, true}, 1200, 552, 1200},
      {{"steady over a congested link, ceiling 10 ms", 480, 1, 0, 0.0, true}, 480, 480, 480},
  };
  for (const auto& c : cases) {
    const Played played = play(c.sender, c.max_target);
    EXPECT_GE(played.target, c.lowest) << c.sender.what;
    EXPECT_LE(played.target, c.highest) << c.sender.what;
    if (c.sender.stall_every == 0.0 && !c.sender.congested) {
      EXPECT_EQ(played.underruns_after_2s, 0u) << c.sender.what;
    }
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
