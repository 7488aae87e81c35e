/*
 * Checks how running totals become statistics lines. `account` compares a slot's reading with the
 * totals it kept from that slot's previous reading, and returns the figures and, when one is due,
 * a line; `tick` does this over a slot table, storing the figures and collecting the lines. Each
 * call moves the baseline, so the order of calls within a test matters. The log's first flag turns
 * printing on, the second measure mode. `latency` carries a click measurement in samples, or -1
 * for none.
 */
#include "app/statistics.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "singer/slots.h"

namespace corvella {
namespace {

SlotReading phone_in_slot(std::uint64_t slot_index, std::uint64_t packets) {
  SlotReading reading;
  reading.phone_id = 0x42 + slot_index;
  reading.slot_index = slot_index;
  reading.packets = packets;
  reading.last_packet_frames = 480;
  reading.target = 240;
  return reading;
}

// On a slot's first reading the totals count from zero, so 100 packets print as 100 per second.
TEST(StatisticsLine, MatchesTheReferenceExample) {
  StatisticsLog log(true, false);
  std::atomic<std::int64_t> latency{-1};
  SlotReading reading = phone_in_slot(0, 100);
  reading.read_head = 47702;
  reading.write_head = 48000;  // 298 samples = 6.208 ms
  const auto outcome = log.account(reading, latency);
  ASSERT_TRUE(outcome.line);
  EXPECT_EQ(*outcome.line,
            "[0] pkts/s 100 (480 frames)  queued 6.2 ms  target 5.0 ms  gaps 0 smp  late 0  "
            "underruns 0");
  // The figure returned is not rounded; only the printed line is.
  EXPECT_FLOAT_EQ(outcome.queued_ms, 298.0f * 1000.0f / 48000.0f);
  EXPECT_EQ(latency.load(), -1);
}

TEST(StatisticsLine, CountsOnlyWhatChangedSinceThePreviousTick) {
  StatisticsLog log(true, false);
  std::atomic<std::int64_t> latency{-1};
  SlotReading reading = phone_in_slot(3, 40);
  reading.gap_samples = 100;
  reading.late_packets = 1;
  reading.underruns = 2;
  // Sets the baseline of 40 packets, 100 gap samples, 1 late packet and 2 underruns; its own
  // result does not matter here.
  log.account(reading, latency);

  // Rows hold running totals, each measured against the row before, so their order matters. The
  // first gives 140 - 40 = 100 packets, 580 - 100 = 480 gap samples, 4 - 1 = 3 late and 9 - 2 = 7
  // underruns. Its 12 queued samples are 0.25 ms, printed as 0.2, while the last row's 36 are 0.75
  // ms, printed as 0.8.
  struct Case {
    std::uint64_t packets, gaps, late, underruns;
    std::int64_t queued_samples, target, frames;
    const char* line;
  };
  // Queued and target are rounded half to even on the binary value; negative fill keeps its sign.
  const Case cases[] = {
      {140, 580, 4, 9, 12, 624, 96,
       "[3] pkts/s 100 (96 frames)  queued 0.2 ms  target 13.0 ms  gaps 480 smp  late 3  "
       "underruns 7"},
      {141, 580, 4, 9, -24, 64, 480,
       "[3] pkts/s 1 (480 frames)  queued -0.5 ms  target 1.3 ms  gaps 0 smp  late 0  "
       "underruns 0"},
      {150, 580, 4, 9, 36, 1200, 16380,
       "[3] pkts/s 9 (16380 frames)  queued 0.8 ms  target 25.0 ms  gaps 0 smp  late 0  "
       "underruns 0"},
  };
  for (const Case& c : cases) {
    reading.packets = c.packets;
    reading.gap_samples = c.gaps;
    reading.late_packets = c.late;
    reading.underruns = c.underruns;
    reading.read_head = 1000;
    // With -24 the write head lies behind the read head, which gives the negative fill of -0.5 ms.
    reading.write_head = 1000 + c.queued_samples;
    reading.target = c.target;
    reading.last_packet_frames = static_cast<std::uint64_t>(c.frames);
    const auto outcome = log.account(reading, latency);
    ASSERT_TRUE(outcome.line);
    EXPECT_EQ(*outcome.line, c.line);
  }
}

TEST(StatisticsLine, SilentPhonePrintsNothingAndHasNoDropouts) {
  StatisticsLog log(true, false);
  std::atomic<std::int64_t> latency{-1};
  SlotReading reading = phone_in_slot(1, 50);
  reading.underruns = 5;
  EXPECT_EQ(log.account(reading, latency).dropouts_per_second, 5u);
  reading.underruns = 80;  // the reader keeps running dry, but no packet arrived
  reading.write_head = 960;
  const auto outcome = log.account(reading, latency);
  EXPECT_FALSE(outcome.line);
  EXPECT_EQ(outcome.dropouts_per_second, 0u);
  // The fill is still worked out for a silent phone: 960 samples are 20 ms.
  EXPECT_FLOAT_EQ(outcome.queued_ms, 20.0f);
  reading.packets = 51;
  reading.underruns = 83;
  // 83 - 80 = 3, not 83 - 5 = 78: the silent tick moved the baseline too, so dropouts during
  // silence are not charged to the next packet.
  EXPECT_EQ(log.account(reading, latency).dropouts_per_second, 3u);
}

// Slot 0 has packets and measure mode is on, so only the printing flag holds back the line.
TEST(StatisticsLine, WindowModeComputesFiguresButPrintsNothing) {
  StatisticsLog log(false, true);
  std::atomic<std::int64_t> latency{4800};
  SlotReading reading = phone_in_slot(0, 10);
  reading.underruns = 4;
  reading.write_head = 480;
  const auto outcome = log.account(reading, latency);
  EXPECT_FALSE(outcome.line);
  EXPECT_EQ(outcome.dropouts_per_second, 4u);
  EXPECT_FLOAT_EQ(outcome.queued_ms, 10.0f);
  EXPECT_EQ(latency.load(), 4800);  // only a printed line takes the measurement
}

TEST(StatisticsLine, MeasureModeSuffixOnlyOnSlot0) {
  StatisticsLog log(true, true);
  std::atomic<std::int64_t> latency{4800};
  // The totals below rise by 100 packets at a time, so this beginning fits each line of slot 0.
  const std::string base =
      "[0] pkts/s 100 (480 frames)  queued 0.0 ms  target 5.0 ms  gaps 0 smp  late 0  "
      "underruns 0";

  // Other slots neither carry the suffix nor consume the measurement.
  const auto other = log.account(phone_in_slot(2, 100), latency);
  ASSERT_TRUE(other.line);
  EXPECT_EQ(other.line->find("▶"), std::string::npos);
  EXPECT_EQ(latency.load(), 4800);

  // A silent slot 0 leaves it waiting too.
  SlotReading slot0 = phone_in_slot(0, 0);
  // No packets, so no line, and nothing to carry the measurement.
  EXPECT_FALSE(log.account(slot0, latency).line);
  EXPECT_EQ(latency.load(), 4800);

  slot0.packets = 100;
  EXPECT_EQ(*log.account(slot0, latency).line, base + "  ▶ voice→speaker latency 100.0 ms");
  // Printing took the measurement and left -1, which the next line reports as no click heard.
  EXPECT_EQ(latency.load(), -1);
  slot0.packets = 200;
  EXPECT_EQ(*log.account(slot0, latency).line, base + "  ▶ (no click heard)");
  latency.store(149);  // 3.104 ms
  slot0.packets = 300;
  EXPECT_EQ(*log.account(slot0, latency).line, base + "  ▶ voice→speaker latency 3.1 ms");
}

TEST(StatisticsTick, StoresFiguresInSlotsWithAPhoneOnly) {
  SlotTable slots(0, 1200);
  std::atomic<std::int64_t> latency{-1};
  // Marker values that the ticks here would not work out, so a slot that was written to shows.
  for (std::size_t i = 0; i < SlotTable::size(); ++i) {
    slots[i].queued_ms.store(-7.0f);
    slots[i].dropouts_per_second.store(99);
  }
  StatisticsLog window_log(false, false);
  EXPECT_TRUE(window_log.tick(slots, latency).empty());
  for (std::size_t i = 0; i < SlotTable::size(); ++i) {
    EXPECT_EQ(slots[i].queued_ms.load(), -7.0f);
    EXPECT_EQ(slots[i].dropouts_per_second.load(), 99u);
  }

  const std::vector<float> samples(480, 0.1f);
  slots[2].phone_id.store(0x77);
  // The first packet sets the start of the stream: beginning at 1000 is not a gap, and the queue
  // holds just its 480 samples, 10 ms.
  slots[2].jitter.write_packet(1000, samples, 1.0);
  EXPECT_TRUE(window_log.tick(slots, latency).empty());
  EXPECT_FLOAT_EQ(slots[2].queued_ms.load(), 10.0f);
  EXPECT_EQ(slots[2].dropouts_per_second.load(), 0u);
  EXPECT_EQ(slots[1].queued_ms.load(), -7.0f);

  // A new log has no baseline, so slot 2's packet, already seen by the window log, counts again.
  StatisticsLog headless_log(true, false);
  slots[4].phone_id.store(0x78);
  slots[4].jitter.write_packet(0, samples, 1.0);
  // The packet before ended at 480, so 480 samples are missing. They count as a gap and as queued
  // time: 1440 samples are 30 ms.
  slots[4].jitter.write_packet(960, samples, 1.0);
  const auto lines = headless_log.tick(slots, latency);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "[2] pkts/s 1 (480 frames)  queued 10.0 ms  target 5.0 ms  gaps 0 smp  late 0  "
            "underruns 0");
  EXPECT_EQ(lines[1],
            "[4] pkts/s 2 (480 frames)  queued 30.0 ms  target 5.0 ms  gaps 480 smp  late 0  "
            "underruns 0");
  // Nothing arrived since the last tick, so both phones are silent.
  EXPECT_TRUE(headless_log.tick(slots, latency).empty());
}

}  // namespace
}  // namespace corvella
