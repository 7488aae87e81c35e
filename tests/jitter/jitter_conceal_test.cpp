// The concealing reader: a voice goes on through a gap (periodic where it was periodic, noise
// where it was noise), fades out when the gap lasts, merges back into the real samples, and the
// queue changes length by whole periods, all without a step at any edge.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "jitter/jitter_buffer.h"

namespace corvella {
namespace {

constexpr std::size_t kBlock = 128;
constexpr std::size_t kPacket = 480;
constexpr double kRate = 48000.0;

// A sung vowel: 200 Hz (a period of 240 samples) with five harmonics of falling level.
float vowel(std::int64_t position) {
  const double t = static_cast<double>(position) / kRate;
  double y = 0.0;
  for (int h = 1; h <= 5; ++h) {
    y += 0.3 / h * std::sin(2.0 * std::numbers::pi * 200.0 * h * t + 0.7 * h);
  }
  return static_cast<float>(y);
}

// A hiss: white noise through a one-pole low-pass, deterministic per position.
float hiss(std::int64_t position) {
  std::uint32_t x = static_cast<std::uint32_t>(position) * 2654435761u + 12345u;
  x ^= x >> 15;
  x *= 2246822519u;
  x ^= x >> 13;
  return 0.2f * (static_cast<float>(x) / 4294967296.0f - 0.5f);
}

using Signal = std::function<float(std::int64_t)>;

// Largest step between neighbouring samples.
float largest_step(const std::vector<float>& x, std::size_t from = 1,
                   std::size_t to = std::numeric_limits<std::size_t>::max()) {
  float step = 0.0f;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i) {
    step = std::max(step, std::fabs(x[i] - x[i - 1]));
  }
  return step;
}

float rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double e = 0.0;
  for (std::size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  return static_cast<float>(std::sqrt(e / static_cast<double>(to - from)));
}

float correlation_at(const std::vector<float>& x, std::size_t from, std::size_t n, std::size_t lag) {
  double xy = 0.0;
  double xx = 0.0;
  double yy = 0.0;
  for (std::size_t i = from; i < from + n; ++i) {
    xy += static_cast<double>(x[i]) * x[i - lag];
    xx += static_cast<double>(x[i]) * x[i];
    yy += static_cast<double>(x[i - lag]) * x[i - lag];
  }
  return static_cast<float>(xy / std::sqrt(xx * yy + 1e-30));
}

// A phone sending `signal` in packets of 480 samples, each handed over when the test says;
// the reader reads blocks of 128.
class Stream {
 public:
  explicit Stream(JitterBuffer& jb, Signal signal) : jb_(jb), signal_(std::move(signal)) {}

  void send(std::size_t packets) {
    for (std::size_t k = 0; k < packets; ++k) send_packet(next_);
  }
  void send_packet(std::int64_t first) {
    std::vector<float> samples(kPacket);
    for (std::size_t i = 0; i < kPacket; ++i) samples[i] = signal_(first + static_cast<std::int64_t>(i));
    jb_.write_packet(kBase + static_cast<std::uint32_t>(first), samples,
                     static_cast<double>(first) / kRate);
    next_ = std::max(next_, first + static_cast<std::int64_t>(kPacket));
  }
  void skip(std::size_t packets) { next_ += static_cast<std::int64_t>(packets * kPacket); }
  // Reads blocks and appends them to `played`.
  void read(std::size_t blocks) {
    std::vector<float> out(kBlock);
    for (std::size_t b = 0; b < blocks; ++b) {
      most_queued = std::max(most_queued, jb_.stats().write_head.load() - jb_.stats().read_head.load());
      jb_.read_block(out);
      played.insert(played.end(), out.begin(), out.end());
    }
  }
  // Reads blocks, sending each packet once the reader's output comes within `lead` samples
  // (plus a block) of its end, as a phone on time does.
  void play_on_time(std::size_t blocks) {
    for (std::size_t b = 0; b < blocks; ++b) {
      while (static_cast<double>(next_) <
             static_cast<double>(played.size() + kBlock) + lead_) {
        send(1);
      }
      read(1);
    }
  }
  // Reads blocks until one counts an underrun (at most `blocks`); returns where the block
  // after it starts in `played`, well inside the continuation.
  std::size_t read_into_gap(std::size_t blocks) {
    const std::uint64_t before = jb_.stats().underruns.load();
    for (std::size_t b = 0; b < blocks; ++b) {
      read(1);
      if (jb_.stats().underruns.load() != before) return played.size();
    }
    return played.size();
  }
  void set_lead(double samples) { lead_ = samples; }
  std::int64_t next() const { return next_; }

  std::vector<float> played;
  // The most queued at a read since the test last reset it.
  std::int64_t most_queued = 0;

 private:
  static constexpr std::uint32_t kBase = 5000;
  JitterBuffer& jb_;
  Signal signal_;
  std::int64_t next_ = 0;
  double lead_ = 0.0;
};

// Largest step a vowel or hiss takes by itself, for judging clicks.
float own_step(const Signal& signal) {
  std::vector<float> x(48000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = signal(static_cast<std::int64_t>(i));
  return largest_step(x);
}

// With a fixed target of 600, a phone on time keeps between the target + block - packet and the
// target + block queued (the packet is part of the target, as in the adaptive rule).
constexpr double kOnTimeLead = 600.0 + kBlock - kPacket;

// Primes a fixed-target buffer (target 600) and plays two seconds on time.
void warm_up(Stream& s) {
  s.set_lead(kOnTimeLead);
  s.send(3);
  s.play_on_time(750);
}

TEST(JitterConceal, PeriodicVoiceGoesOnThroughAGapAndMergesBackWithoutAStep) {
  JitterBuffer jb(600, 1200);
  Stream s(jb, vowel);
  warm_up(s);
  ASSERT_EQ(jb.stats().underruns.load(), 0u);
  const std::size_t gap_start = s.played.size();
  // The phone goes quiet for 56 ms: the queue runs dry, then the late packets all arrive.
  const std::size_t dry = s.read_into_gap(8);
  s.read(21 - (dry - gap_start) / kBlock);
  EXPECT_GE(jb.stats().underruns.load(), 10u);
  s.play_on_time(400);  // what the phone sent meanwhile arrives at once

  const std::vector<float>& y = s.played;
  // Level: the continuation is as loud as the voice for its first 20 ms.
  const float voice_rms = rms(y, gap_start - 4800, gap_start);
  const float gap_rms = rms(y, dry, dry + 960);
  EXPECT_GT(gap_rms, 0.7f * voice_rms);
  EXPECT_LT(gap_rms, 1.3f * voice_rms);
  // Pitch: the continuation repeats with the voice's period of 240 samples.
  EXPECT_GT(correlation_at(y, dry + 240, 720, 240), 0.95f);
  // No step far above the voice's own, anywhere: into the gap, through it, out of it.
  EXPECT_LT(largest_step(y, 48000), 1.5f * own_step(vowel));
  // Back on real samples: the last blocks play the stream exactly.
  const std::int64_t head = jb.stats().read_head.load();
  for (std::size_t j = 0; j < kBlock; ++j) {
    const std::int64_t position = head - static_cast<std::int64_t>(kBlock) + static_cast<std::int64_t>(j);
    ASSERT_EQ(y[y.size() - kBlock + j], vowel(position)) << j;
  }
}

TEST(JitterConceal, ALongGapFadesOutAndNoiseFadesSooner) {
  struct Row {
    const char* name;
    Signal signal;
    double silent_after_s;  // the continuation is below -60 dB of the input by then
    bool noise;
    float level;  // of the continuation's start, relative to the input (noise enters 6 dB down)
  };
  const std::vector<Row> rows = {{"vowel", vowel, 0.55, false, 1.0f},
                                 {"hiss", hiss, 0.40, true, 0.5f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JitterBuffer jb(600, 1200);
    Stream s(jb, row.signal);
    warm_up(s);
    const std::size_t gap_start = s.played.size();
    const std::size_t dry = s.read_into_gap(8);
    s.read(375 - (dry - gap_start) / kBlock);  // one second without a packet
    const std::vector<float>& y = s.played;
    const float input_rms = rms(y, gap_start - 4800, gap_start);
    // At first it sounds like the input, at its level.
    EXPECT_GT(rms(y, dry, dry + 240), 0.7f * row.level * input_rms);
    EXPECT_LT(rms(y, dry, dry + 240), 1.3f * row.level * input_rms);
    const auto silent_from = dry + static_cast<std::size_t>(row.silent_after_s * kRate);
    EXPECT_LT(rms(y, silent_from, silent_from + 4800), 0.001f * input_rms);
    EXPECT_EQ(rms(y, y.size() - 4800, y.size()), 0.0f);
    // Noise continues as noise: no period in the range of voices correlates strongly. A voice
    // continues with its period.
    float best = 0.0f;
    for (std::size_t lag = 120; lag <= 720; lag += 2) {
      best = std::max(best, correlation_at(y, dry + 720, 960, lag));
    }
    if (row.noise) {
      EXPECT_LT(best, 0.5f);
    } else {
      EXPECT_GT(best, 0.95f);
    }
    EXPECT_LT(largest_step(y, 48000), 1.5f * own_step(row.signal));
    // Every block of the gap counts: the network did not fill it.
    EXPECT_GE(jb.stats().underruns.load(), 370u);
  }
}

// A voice that was dying away when its packets stopped goes on dying away at its own rate (up to
// 1 dB per millisecond, and down by 8 dB at most), rather than sounding on at full level into
// the pause that follows it; a steady or rising voice keeps its level.
TEST(JitterConceal, AContinuationCarriesOnTheFallOfTheVoice) {
  struct Row {
    const char* name;
    double db_per_ms;    // the voice's own change of level over its last 10 ms
    double expected_db;  // the continuation 15-20 ms into the gap against the voice's last period
  };
  const std::vector<Row> rows = {{"steady", 0.0, 0.0},
                                 {"rising", 0.5, 0.0},
                                 {"fading", -0.2, -3.5},
                                 {"dying away", -0.4, -7.0},
                                 // The repeated period's end is blended with the period before
                                 // it, 15 dB louder: 2 dB above the deepest fall.
                                 {"cut off", -3.0, -6.0}};
  // Where the last packet warm_up sends ends: the same for every row.
  std::int64_t gap_at = 0;
  {
    JitterBuffer jb(600, 1200);
    Stream s(jb, vowel);
    warm_up(s);
    gap_at = s.next();
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t change_from = gap_at - 480;
    const Signal signal = [&row, change_from](std::int64_t p) {
      const double ms = static_cast<double>(std::max<std::int64_t>(p - change_from, 0)) / 48.0;
      return vowel(p) * static_cast<float>(std::pow(10.0, row.db_per_ms * ms / 20.0));
    };
    JitterBuffer jb(600, 1200);
    Stream s(jb, signal);
    warm_up(s);
    ASSERT_EQ(s.next(), gap_at);
    // Where the gap starts in the output: the reader plays the stream at a fixed offset.
    const auto start = static_cast<std::size_t>(static_cast<std::int64_t>(s.played.size()) + gap_at -
                                                jb.stats().read_head.load());
    s.read_into_gap(8);
    s.read(10);
    const std::vector<float>& y = s.played;
    // Whole periods of 240 samples, inside the hold of full level.
    const double change_db =
        20.0 * std::log10(rms(y, start + 720, start + 960) / rms(y, start - 240, start));
    EXPECT_NEAR(change_db, row.expected_db, 1.0);
    const auto loudest = static_cast<float>(std::pow(10.0, std::max(row.db_per_ms, 0.0) / 2.0));
    EXPECT_LT(largest_step(y, 48000), 1.5f * loudest * own_step(vowel));
  }
}

// Packets that arrive 40 ms too early pile up 40 ms beyond the target: the reader takes out
// whole periods until the queue is back, keeping the voice's pitch and making no step.
TEST(JitterConceal, ExcessQueueShrinksByWholePeriods) {
  JitterBuffer jb(600, 1200);
  Stream s(jb, vowel);
  warm_up(s);
  const std::int64_t head_before = jb.stats().read_head.load();
  const std::size_t from = s.played.size();
  s.set_lead(kOnTimeLead + 1920);  // 40 ms more
  s.play_on_time(750);
  const std::int64_t consumed = jb.stats().read_head.load() - head_before;
  const auto output = static_cast<std::int64_t>(s.played.size() - from);
  // At least 30 ms taken out (the margin of half the target may stay) ...
  EXPECT_GE(consumed - output, 1440);
  // ... in whole periods of 240 samples: the pitch stays.
  EXPECT_EQ((consumed - output) % 240, 0);
  EXPECT_GT(correlation_at(s.played, from + 2400, 24000, 240), 0.99f);
  EXPECT_LT(largest_step(s.played, 48000), 1.2f * own_step(vowel));
  EXPECT_EQ(jb.stats().underruns.load(), 0u);
}

// A queue that stays short of the target grows by whole periods put in, never by a gap.
TEST(JitterConceal, ShortQueueGrowsByWholePeriods) {
  JitterBuffer jb(600, 1200);
  Stream s(jb, vowel);
  warm_up(s);
  const std::int64_t head_before = jb.stats().read_head.load();
  const std::size_t from = s.played.size();
  // The phone is now 5 ms behind where the target would have it, and stays on time.
  s.set_lead(kOnTimeLead - 240);
  s.play_on_time(1500);
  const std::int64_t consumed = jb.stats().read_head.load() - head_before;
  const auto output = static_cast<std::int64_t>(s.played.size() - from);
  EXPECT_GE(output - consumed, 240);
  EXPECT_EQ((output - consumed) % 240, 0);
  EXPECT_GT(correlation_at(s.played, from + 2400, 48000, 240), 0.99f);
  EXPECT_LT(largest_step(s.played, 48000), 1.2f * own_step(vowel));
}

// Where nothing sounds, the queue returns to its target by exactly what it is off, whether that
// is more or less than a period: the most queued at a read ends within half the shortest period
// (60 samples) of the target and the block. A phone that falls so far behind that the queue
// runs dry between its packets gets its queue back too: the continuation holds the stream's
// position while the queue is short, rather than dropping the late samples for good.
TEST(JitterConceal, InSilenceTheQueueReturnsToItsTargetByAnyAmount) {
  struct Row {
    const char* name;
    double offset;  // samples the phone moves its sending by, early (+) or late (-)
  };
  const std::vector<Row> rows = {{"90 early", 90.0},    {"90 late", -90.0},
                                 {"1000 early", 1000.0}, {"400 late", -400.0}};
  const Signal silence = [](std::int64_t) { return 0.0f; };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JitterBuffer jb(600, 1200);
    Stream s(jb, silence);
    warm_up(s);
    const std::uint64_t underruns = jb.stats().underruns.load();
    s.set_lead(kOnTimeLead + row.offset);
    s.play_on_time(750);
    s.most_queued = 0;
    s.play_on_time(375);
    EXPECT_NEAR(static_cast<double>(s.most_queued), 600.0 + kBlock, 60.0);
    // Sending 400 samples late leaves the queue short of a block until the reader has grown it.
    if (row.offset > -128) {
      EXPECT_EQ(jb.stats().underruns.load(), underruns);
    }
  }
}

// A stall of half a second leaves far more queued than the target: the reader jumps to the
// newest samples with a cross-fade, not by a step, and plays them exactly after it.
TEST(JitterConceal, GrossExcessJumpsWithACrossFade) {
  JitterBuffer jb(600, 1200);
  Stream s(jb, vowel);
  warm_up(s);
  s.send(50);  // half a second arrives at once
  s.read(4);
  const std::int64_t head = jb.stats().read_head.load();
  const std::int64_t write_head = jb.stats().write_head.load();
  EXPECT_LE(write_head - head, 600 + 2 * static_cast<std::int64_t>(kBlock));
  EXPECT_LT(largest_step(s.played, 48000), 1.5f * own_step(vowel));
  EXPECT_EQ(jb.stats().underruns.load(), 0u);
}

// A second without packets, then all of them at once: more than the ring holds, so the newest
// of the burst are dropped until the reader has jumped. Either the whole program stalled (no
// reads either) or the Wi-Fi held the packets back (the reader conceals, then fades out). The
// reader comes back on the newest samples the phone sends after the burst, playing them as
// they come: it never jumps into the stretch the ring dropped, where it would make up a voice
// from the cross-fade of the jump, and every jump joins the voice in phase. A shorter burst that
// lost the packets before its newest one is jumped over at once, not played out.
TEST(JitterConceal, AfterABurstTheNewestVoicePlaysAtItsLevel) {
  struct Row {
    const char* name;
    Signal signal;
    bool reads_meanwhile;
    std::size_t burst;        // packets
    std::size_t lost;         // of them, lost just before the newest
    std::size_t judged_from;  // output samples after the burst before the level is judged
  };
  const Signal tone = [](std::int64_t p) {
    const double t = static_cast<double>(p) / kRate;
    return 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * t));
  };
  const std::vector<Row> rows = {
      {"the program stalled", vowel, false, 100, 0, 0},
      {"the program stalled, a tone", tone, false, 100, 0, 0},
      {"the Wi-Fi held the packets", vowel, true, 100, 0, 480},
      {"the program stalled 0.3 s, two packets lost", vowel, false, 30, 2, 0}};
  constexpr std::int64_t kTarget = 1200;
  constexpr std::int64_t kNeed = kTarget + static_cast<std::int64_t>(kBlock);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JitterBuffer jb(kTarget, kTarget);
    Stream s(jb, row.signal);
    s.set_lead(static_cast<double>(kTarget + kBlock - kPacket));
    s.send(3);
    s.play_on_time(750);
    ASSERT_EQ(jb.stats().underruns.load(), 0u);
    const float voice_rms = rms(s.played, s.played.size() - 4800, s.played.size());
    if (row.reads_meanwhile) s.read(row.burst * kPacket / kBlock);
    const std::uint64_t underruns = jb.stats().underruns.load();
    s.send(row.burst - row.lost - 1);
    s.skip(row.lost);
    s.send(1);
    const std::size_t burst = s.played.size();
    // From here on the phone's packets come on time again, one per 480 samples of output.
    for (std::size_t b = 0; b < 375; ++b) {
      if ((s.played.size() - burst) % kPacket < kBlock) s.send(1);
      s.read(1);
      // Once the jump's cross-fade is over, the reader plays the newest samples.
      if (b == 2) {
        EXPECT_LE(jb.stats().write_head.load() - jb.stats().read_head.load(),
                  kNeed + static_cast<std::int64_t>(kPacket));
      }
    }
    EXPECT_EQ(jb.stats().underruns.load(), underruns);
    // Every period of the voice (240 samples) sounds at its level.
    const std::vector<float>& y = s.played;
    for (std::size_t from = burst + row.judged_from; from + 240 <= y.size(); from += 48) {
      ASSERT_GT(rms(y, from, from + 240), 0.9f * voice_rms)
          << "at " << (from - burst) / 48 << " ms";
    }
    EXPECT_LT(largest_step(y, 48000), 1.5f * own_step(row.signal));
    // The newest samples, played exactly, no later than the target asks.
    const std::int64_t head = jb.stats().read_head.load();
    EXPECT_LE(jb.stats().write_head.load() - head,
              kTarget + static_cast<std::int64_t>(kBlock + kPacket));
    for (std::size_t j = 0; j < kBlock; ++j) {
      const std::int64_t position = head - static_cast<std::int64_t>(kBlock) + static_cast<std::int64_t>(j);
      ASSERT_EQ(y[y.size() - kBlock + j], row.signal(position)) << j;
    }
  }
}

// A packet the network lost, with later ones there: the reader conceals just the hole and goes
// on at the right position.
TEST(JitterConceal, ALostPacketIsConcealedInPlace) {
  JitterBuffer jb(600, 1200);
  Stream s(jb, vowel);
  warm_up(s);
  const std::int64_t gaps_before = static_cast<std::int64_t>(jb.stats().gap_samples.load());
  s.skip(1);
  s.play_on_time(400);
  EXPECT_EQ(static_cast<std::int64_t>(jb.stats().gap_samples.load()) - gaps_before, 480);
  EXPECT_GE(jb.stats().underruns.load(), 1u);
  EXPECT_LE(jb.stats().underruns.load(), 6u);
  EXPECT_LT(largest_step(s.played, 48000), 1.5f * own_step(vowel));
  const std::int64_t head = jb.stats().read_head.load();
  for (std::size_t j = 0; j < kBlock; ++j) {
    const std::int64_t position = head - static_cast<std::int64_t>(kBlock) + static_cast<std::int64_t>(j);
    ASSERT_EQ(s.played[s.played.size() - kBlock + j], vowel(position)) << j;
  }
}

// A phone that pauses its stream for a second and resumes where it stopped: the continuation
// stands in for at most 50 ms of positions, so the resumed voice plays again within a few blocks
// (late_packets counts what it stood in for).
TEST(JitterConceal, AStreamThatPausesAndResumesIsPlayedAgain) {
  JitterBuffer jb(600, 1200);
  Stream s(jb, vowel);
  warm_up(s);
  s.read(375);
  s.set_lead(static_cast<double>(s.next()) - static_cast<double>(s.played.size()) + kOnTimeLead);
  s.play_on_time(40);
  const std::int64_t head = jb.stats().read_head.load();
  for (std::size_t j = 0; j < kBlock; ++j) {
    const std::int64_t position = head - static_cast<std::int64_t>(kBlock) + static_cast<std::int64_t>(j);
    ASSERT_EQ(s.played[s.played.size() - kBlock + j], vowel(position)) << j;
  }
  EXPECT_LE(jb.stats().late_packets.load(), 6u);
  EXPECT_LT(largest_step(s.played, 48000), 1.5f * own_step(vowel));
}

// Garbage from the network (NaN, infinities, huge values) neither reaches the output as such nor
// spoils the continuation, and a voice that follows it plays cleanly.
TEST(JitterConceal, GarbageSamplesCannotPoisonTheReader) {
  JitterBuffer jb(600, 1200);
  constexpr std::int64_t kVoiceFrom = 96000 + 20 * kPacket;
  const Signal garbage = [](std::int64_t p) {
    if (p >= kVoiceFrom) return vowel(p);
    switch (p % 4) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return std::numeric_limits<float>::infinity();
      case 2: return -3e38f;
      default: return vowel(p);
    }
  };
  Stream s(jb, garbage);
  warm_up(s);
  s.read(100);  // conceals from a history of garbage
  for (float y : s.played) ASSERT_TRUE(std::isfinite(y) && std::fabs(y) <= 1000.0f) << y;
  s.play_on_time(1000);
  for (float y : s.played) ASSERT_TRUE(std::isfinite(y));
  EXPECT_GT(correlation_at(s.played, s.played.size() - 2000, 1500, 240), 0.99f);
}

}  // namespace
}  // namespace corvella
