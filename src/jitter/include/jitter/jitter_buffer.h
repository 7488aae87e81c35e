// Adaptive jitter buffer between one phone's packets and the output clock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/units.h"

namespace corvella {

// ms → samples at 48 kHz: truncated toward zero, saturating, NaN gives 0.
std::int64_t ms_to_samples(double ms);

// Lock-free counters and gauges, read by the statistics thread and the window.
struct JitterStats {
  std::atomic<std::int64_t> write_head{0};
  std::atomic<std::int64_t> read_head{0};
  // Stream position the first sample of the last block read_block wrote plays; its sample j
  // plays about play_position + j. While the reader waits it stays where playing resumes.
  std::atomic<std::int64_t> play_position{0};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::int64_t> target{0};
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> gap_samples{0};
  std::atomic<std::uint64_t> late_packets{0};
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<std::uint64_t> last_packet_frames{0};
  double sample_rate = kStreamRate;
};

class SeamlessReader;

// How the reader copes with samples that are not there in time.
enum class ReaderMode {
  // Continue the voice from its recent output, merge back with an aligned cross-fade, and
  // change the amount queued by taking out or putting in whole periods.
  kConceal,
  // Fade to silence, wait until the queue primes again, skip single samples and jump.
  kFadeToSilence,
};

class JitterBuffer {
 public:
  static constexpr std::int64_t kRingSize = 32768;
  // Queue excess beyond target + block that makes the reader jump instead of skipping (8 ms).
  static constexpr std::int64_t kJumpExcess = 384;
  // Ceiling of the effective target, whatever --jitter or --max ask for: after a read at most
  // target + kJumpExcess samples stay queued, and one largest packet must still fit in the ring
  // behind them (32768 - 16380 - 384 = 16004 samples, about 333 ms).
  static constexpr std::int64_t kTargetCeiling =
      kRingSize - static_cast<std::int64_t>(kMaxPacketSamples) - kJumpExcess;

  // fixed_target: 0 = adaptive; max_target: ceiling of the adaptive target (samples).
  JitterBuffer(std::int64_t fixed_target, std::int64_t max_target,
               ReaderMode mode = ReaderMode::kConceal);
  ~JitterBuffer();
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  // Writer side (receiver thread); each takes the writer lock.
  void restart_stream();
  void write_packet(std::uint32_t sample_index, std::span<const float> samples, double now_s);

  // Reader side (audio thread); takes the reader lock. out.size() <= 256.
  void read_block(std::span<float> out);

  const JitterStats& stats() const { return stats_; }
  std::int64_t fixed_target() const { return fixed_target_; }
  std::int64_t max_target() const { return max_target_; }
  ReaderMode mode() const { return mode_; }

 private:
  struct WriterState;
  struct ReaderState;

  // Writer helpers (writer lock held).
  std::int64_t place_packet(std::uint32_t sample_index);
  void restart_at(std::uint64_t base);
  std::int64_t reader_floor() const;
  void store_span(std::int64_t span_begin, std::int64_t span_end, std::int64_t floor,
                  const float* samples);
  void update_delay(double x, std::size_t n);
  void recompute_target(std::size_t n);

  // Reader helpers (reader lock held).
  void resync_if_restarted();
  std::size_t play(std::span<float> out, std::int64_t avail, bool repeat);
  void read_fading(std::span<float> out);

  JitterStats stats_;
  std::int64_t fixed_target_;
  std::int64_t max_target_;
  ReaderMode mode_;
  std::unique_ptr<std::atomic<float>[]> ring_;
  // The generation the reader last synchronised to; until it matches the writer's, the
  // reader will start over at position 0 and any read_head it still stores is stale.
  std::atomic<std::uint64_t> reader_generation_{0};
  std::mutex writer_mutex_;
  std::unique_ptr<WriterState> writer_;
  std::mutex reader_mutex_;
  std::unique_ptr<ReaderState> reader_;
  std::unique_ptr<SeamlessReader> seamless_;  // the reader of ReaderMode::kConceal
};

}  // namespace corvella
