// The ring holds 32768 samples: no target, burst, stall, gap or old packet may make the
// reader play a sample that belongs to another stream position.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jitter/jitter_buffer.h"
#include "jitter_test_support.h"

namespace corvella {
namespace {

using testing::RampPlaybackChecker;
using testing::read;
using testing::write_ramp;

constexpr std::size_t kBlock = 128;
constexpr std::size_t kPacket = 480;

class RampSession {
 public:
  explicit RampSession(JitterBuffer& jb) : jb_(jb), checker_(jb) {}

  void send(std::int64_t position, std::size_t n) {
    write_ramp(jb_, kBase, position, n);
    const JitterStats& s = jb_.stats();
    max_queue_ = std::max(max_queue_, s.write_head.load() - s.read_head.load());
  }
  void send_next(std::size_t n) {
    send(next_, n);
    next_ += static_cast<std::int64_t>(n);
  }
  void play(int blocks) {
    for (int i = 0; i < blocks; ++i) {
      const std::vector<float> out = read(jb_, kBlock);
      bad_ += checker_.check(out);
    }
  }
  // Phone and output at the same rate: 4 packets of 480 per 15 blocks of 128.
  void steady(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      for (int p = 0; p < 4; ++p) send_next(kPacket);
      play(15);
    }
  }
  void skip_ahead(std::int64_t samples) { next_ += samples; }

  std::size_t bad() const { return bad_; }
  std::size_t exact() const { return checker_.exact(); }
  std::int64_t max_queue() const { return max_queue_; }

 private:
  static constexpr std::uint32_t kBase = 0x12345;
  JitterBuffer& jb_;
  RampPlaybackChecker checker_;
  std::int64_t next_ = 0;
  std::size_t bad_ = 0;
  std::int64_t max_queue_ = 0;
};

TEST(JitterRingBound, TenSecondTargetPlaysOnlyEachPositionsOwnSample) {
  JitterBuffer jb(ms_to_samples(10000.0), 1200, ReaderMode::kFadeToSilence);
  const JitterStats& s = jb.stats();
  RampSession session(jb);

  session.steady(75);  // 3 s

  // The output stalls for 1.5 s while the phone keeps sending.
  for (int i = 0; i < 150; ++i) session.send_next(kPacket);
  session.steady(50);

  // One packet a whole second ahead, then the stream goes on from there.
  session.skip_ahead(48000);
  session.steady(50);

  // Queue the most that is still played without a jump, then an old, largest packet that
  // reaches just past the reader: its early samples would share cells with unread ones.
  const std::int64_t queued = s.write_head.load() - s.read_head.load();
  ASSERT_LE(queued, s.target.load() + 384);
  session.send_next(static_cast<std::size_t>(16500 - queued));
  session.send(s.read_head.load() - 16300, 16380);
  session.play(140);  // drain every queued position, ending in an underrun
  session.steady(50);

  EXPECT_EQ(session.bad(), 0u);
  EXPECT_LE(session.max_queue(), JitterBuffer::kRingSize);
  // It really played: most samples came out at full gain with their own value.
  EXPECT_GT(session.exact(), 100000u);
  EXPECT_EQ(s.generation.load(), 1u);
}

// The receiver and the audio worker at their real roles, with reordering, holes and
// one-second leaps; run under ThreadSanitizer as well.
TEST(JitterRingBound, WriterAndReaderThreadsKeepEverySampleInPlace) {
  JitterBuffer jb(0, 1200, ReaderMode::kFadeToSilence);
  const JitterStats& s = jb.stats();
  constexpr int kPackets = 3000;
  std::atomic<bool> writer_done{false};

  std::thread writer([&] {
    std::int64_t position = 0;
    std::uint32_t noise = 12345;
    for (int i = 0; i < kPackets; ++i) {
      // Keep the reader busy without letting the queue grow for ever; a queue this long
      // always lets the reader prime or jump, so this never waits for good.
      while (s.write_head.load() - s.read_head.load() > 16000) std::this_thread::yield();
      noise = noise * 1664525u + 1013904223u;
      const double jitter_s = static_cast<double>(noise >> 20) / 4096.0 * 0.004;
      if (i % 400 == 399) position += 40000;  // a leap just under one second
      if (i % 97 == 96) {
        position += kPacket;  // lost packet
        continue;
      }
      if (i % 50 == 25) {  // two packets swapped in flight
        write_ramp(jb, 777, position + kPacket, kPacket, jitter_s);
        write_ramp(jb, 777, position, kPacket, jitter_s);
        position += 2 * kPacket;
        continue;
      }
      write_ramp(jb, 777, position, kPacket, jitter_s);
      position += kPacket;
      std::this_thread::yield();
    }
    writer_done.store(true);
  });

  std::size_t bad = 0;
  std::size_t exact = 0;
  std::thread reader([&] {
    RampPlaybackChecker checker(jb);
    std::vector<float> out(kBlock);
    int after_done = 0;
    while (after_done < 200) {
      if (writer_done.load()) ++after_done;
      jb.read_block(out);
      bad += checker.check(out);
      std::this_thread::yield();
    }
    exact = checker.exact();
  });
  writer.join();
  reader.join();

  EXPECT_EQ(bad, 0u);
  EXPECT_GT(exact, 0u);
  EXPECT_EQ(s.generation.load(), 1u);
  EXPECT_GT(s.packets.load(), 2900u);
}

}  // namespace
}  // namespace corvella
