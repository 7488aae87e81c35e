// The once-a-second statistics: per-slot buffer fill and dropout figures, and headless lines.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/units.h"

namespace corvella {

class SlotTable;
struct SingerSlot;

// One slot's figures, loaded without locks (they may belong to slightly different moments).
struct SlotReading {
  std::uint64_t phone_id = 0;
  std::uint64_t slot_index = 0;
  std::uint64_t packets = 0;
  std::uint64_t gap_samples = 0;
  std::uint64_t late_packets = 0;
  std::uint64_t underruns = 0;
  std::int64_t write_head = 0;
  std::int64_t read_head = 0;
  std::int64_t target = 0;
  std::uint64_t last_packet_frames = 0;
  double sample_rate = kStreamRate;
};

SlotReading read_slot(const SingerSlot& slot);

class StatisticsLog {
 public:
  StatisticsLog(bool headless, bool measure) : headless_(headless), measure_(measure) {}

  struct SlotOutcome {
    float queued_ms = 0.0f;
    std::uint64_t dropouts_per_second = 0;
    std::optional<std::string> line;  // without line feed; only when one is due
  };

  // One slot of a tick: advances the slot's snapshot and gives its figures and line.
  // Takes `measured_latency` (exchanging it with -1) only for slot 0's line in measure mode.
  SlotOutcome account(const SlotReading& reading, std::atomic<std::int64_t>& measured_latency);

  // One tick over every slot that has a phone: stores queued_ms and dropouts_per_second in
  // the slot and returns the lines to print, in table order.
  std::vector<std::string> tick(SlotTable& slots, std::atomic<std::int64_t>& measured_latency);

 private:
  struct Snapshot {
    std::uint64_t packets = 0;
    std::uint64_t gap_samples = 0;
    std::uint64_t late_packets = 0;
    std::uint64_t underruns = 0;
  };
  std::string log_line_for(const SlotReading& reading, const Snapshot& previous,
                           std::atomic<std::int64_t>& measured_latency) const;

  bool headless_;
  bool measure_;
  std::array<Snapshot, 6> snapshots_{};
};

// The statistics thread's body: a tick a second for the life of the process.
[[noreturn]] void run_statistics_loop(std::shared_ptr<SlotTable> slots, bool headless,
                                      bool measure);

}  // namespace corvella
