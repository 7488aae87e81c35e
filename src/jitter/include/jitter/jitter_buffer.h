// Adaptive jitter buffer between one phone's packets and the output clock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace corvella {

constexpr double kStreamRate = 48000.0;

// ms → samples at 48 kHz: truncated toward zero, saturating, NaN gives 0.
std::int64_t ms_to_samples(double ms);

// Lock-free counters and gauges, read by the statistics thread and the window.
struct JitterStats {
  std::atomic<std::int64_t> write_head{0};
  std::atomic<std::int64_t> read_head{0};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::int64_t> target{0};
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> gap_samples{0};
  std::atomic<std::uint64_t> late_packets{0};
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<std::uint64_t> last_packet_frames{0};
  double sample_rate = kStreamRate;
};

class JitterBuffer {
 public:
  static constexpr std::int64_t kRingSize = 32768;

  // fixed_target: 0 = adaptive; max_target: ceiling of the adaptive target (samples).
  JitterBuffer(std::int64_t fixed_target, std::int64_t max_target);

  // Writer side (receiver thread); each takes the writer lock.
  void restart_stream();
  void write_packet(std::uint32_t sample_index, std::span<const float> samples, double now_s);

  // Reader side (audio thread); takes the reader lock. out.size() <= 256.
  void read_block(std::span<float> out);

  const JitterStats& stats() const { return stats_; }
  std::int64_t fixed_target() const { return fixed_target_; }
  std::int64_t max_target() const { return max_target_; }

 private:
  // implementation-defined members
  struct WriterState;
  struct ReaderState;
  JitterStats stats_;
  std::int64_t fixed_target_;
  std::int64_t max_target_;
  std::unique_ptr<std::atomic<float>[]> ring_;
  std::mutex writer_mutex_;
  std::unique_ptr<WriterState> writer_;
  std::mutex reader_mutex_;
  std::unique_ptr<ReaderState> reader_;
};

}  // namespace corvella
