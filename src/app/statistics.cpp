/*
 * Once a second, turns each occupied slot's running jitter counters into figures for the last
 * second. The loop calls tick, which reads a slot, compares the reading with the snapshot kept
 * from the tick before, and stores queued time and dropouts back in the slot. In headless mode it
 * also returns a text line for each phone that sent packets, and the loop prints it. The counters
 * are never reset here, so the snapshots in the one StatisticsLog carry the state between ticks.
 */
#include "app/statistics.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "audio/output.h"
#include "base/console.h"
#include "singer/slots.h"

namespace corvella {

namespace {

// Heads are counted in frames: a write head of 14400 and a read head of 9600 at 48000 Hz leave
// 4800 frames, or 100 ms.
double queued_ms_of(const SlotReading& reading) {
  return static_cast<double>(reading.write_head - reading.read_head) * 1000.0 /
         reading.sample_rate;
}

// Sleeps one second of monotonic time, resuming after signals with the time that remained.
void sleep_one_second() {
  timespec request{1, 0};
  timespec remaining{};
  // clock_nanosleep returns the error number itself and leaves errno alone, so the result is
  // compared directly.
  while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) {
    request = remaining;
  }
}

}  // namespace

SlotReading read_slot(const SingerSlot& slot) {
  const JitterStats& stats = slot.jitter.stats();
  // Relaxed loads make each counter whole but not the set: fields may come from slightly different
  // moments.
  constexpr auto relaxed = std::memory_order_relaxed;
  SlotReading reading;
  reading.phone_id = slot.phone_id.load(relaxed);
  reading.slot_index = slot.slot_index;
  reading.packets = stats.packets.load(relaxed);
  reading.gap_samples = stats.gap_samples.load(relaxed);
  reading.late_packets = stats.late_packets.load(relaxed);
  reading.underruns = stats.underruns.load(relaxed);
  reading.write_head = stats.write_head.load(relaxed);
  reading.read_head = stats.read_head.load(relaxed);
  reading.target = stats.target.load(relaxed);
  reading.last_packet_frames = stats.last_packet_frames.load(relaxed);
  reading.sample_rate = stats.sample_rate;
  return reading;
}

StatisticsLog::SlotOutcome StatisticsLog::account(const SlotReading& reading,
                                                  std::atomic<std::int64_t>& measured_latency) {
  Snapshot& entry = snapshots_.at(reading.slot_index);
  // The old values are copied out before the entry is overwritten, as the differences below need
  // both.
  const Snapshot previous = entry;
  entry = {reading.packets, reading.gap_samples, reading.late_packets, reading.underruns};

  SlotOutcome outcome;
  outcome.queued_ms = static_cast<float>(queued_ms_of(reading));
  // A second without new packets reports no dropouts and no line, yet the snapshot has moved on.
  // If underruns go from 5 to 9 in such a second and to 10 in the next one with packets, that next
  // one reports 1.
  const bool heard = reading.packets != previous.packets;
  outcome.dropouts_per_second = heard ? reading.underruns - previous.underruns : 0;
  if (headless_ && heard) {
    outcome.line = log_line_for(reading, previous, measured_latency);
  }
  return outcome;
}

std::string StatisticsLog::log_line_for(const SlotReading& reading, const Snapshot& previous,
                                        std::atomic<std::int64_t>& measured_latency) const {
  char text[320];
  std::snprintf(text, sizeof text,
                "[%" PRIu64 "] pkts/s %" PRIu64 " (%" PRIu64
                " frames)  queued %.1f ms  target %.1f ms  gaps %" PRIu64 " smp  late %" PRIu64
                "  underruns %" PRIu64,
                reading.slot_index, reading.packets - previous.packets,
                reading.last_packet_frames, queued_ms_of(reading),
                static_cast<double>(reading.target) * 1000.0 / reading.sample_rate,
                reading.gap_samples - previous.gap_samples,
                reading.late_packets - previous.late_packets,
                reading.underruns - previous.underruns);
  std::string line = text;
  if (measure_ && reading.slot_index == 0) {
    // The exchange consumes the measurement, so one click is reported once; -1 marks that none is
    // waiting. The value is in frames, so a latency equal to kStreamRate prints as 1000.0 ms.
    const std::int64_t latency = measured_latency.exchange(-1);
    if (latency < 0) {
      line += "  ▶ (no click heard)";
    } else {
      std::snprintf(text, sizeof text, "  ▶ voice→speaker latency %.1f ms",
                    static_cast<double>(latency) * 1000.0 / kStreamRate);
      line += text;
    }
  }
  return line;
}

std::vector<std::string> StatisticsLog::tick(SlotTable& slots,
                                             std::atomic<std::int64_t>& measured_latency) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < SlotTable::size(); ++i) {
    SingerSlot& slot = slots[i];
    const SlotReading reading = read_slot(slot);
    // Phone id 0 marks a slot without a phone.
    if (reading.phone_id == 0) {
      continue;
    }
    SlotOutcome outcome = account(reading, measured_latency);
    slot.queued_ms.store(outcome.queued_ms, std::memory_order_relaxed);
    slot.dropouts_per_second.store(outcome.dropouts_per_second, std::memory_order_relaxed);
    if (outcome.line) {
      lines.push_back(std::move(*outcome.line));
    }
  }
  return lines;
}

void run_statistics_loop(std::shared_ptr<SlotTable> slots, bool headless, bool measure) {
  StatisticsLog log(headless, measure);
  for (;;) {
    sleep_one_second();
    for (std::string& line : log.tick(*slots, measured_latency())) {
      line += '\n';
      print_out(line);
    }
  }
}

}  // namespace corvella
