// The slot table: finding or taking a slot, the wave history and the process clock.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "base/program_clock.h"
#include "singer/slots.h"

namespace corvella {
namespace {

TEST(SlotTable, SixSlotsInTableOrderWithTheJitterSettings) {
  SlotTable slots(0, 600);
  for (std::size_t i = 0; i < SlotTable::size(); ++i) {
    EXPECT_EQ(slots[i].slot_index, i);
    EXPECT_EQ(slots[i].phone_id.load(), 0u);
    EXPECT_EQ(slots[i].jitter.max_target(), 600);
    EXPECT_EQ(slots[i].jitter.stats().target.load(), 240);
    EXPECT_EQ(slots[i].settings.load().volume, 6.0f);
  }
  EXPECT_EQ(SlotTable::size(), 6u);
}

TEST(SlotTable, FindsOwnSlotElseTheFirstFreeOne) {
  SlotTable slots(0, 1200);
  EXPECT_EQ(slots.find_slot(0xaa, 1000), &slots[0]);
  EXPECT_EQ(slots[0].phone_id.load(), 0u);  // finding does not assign

  slots[0].phone_id = 0xaa;
  slots[0].last_seen_ms = 1000;
  slots[2].phone_id = 0xcc;
  slots[2].last_seen_ms = 1000;
  EXPECT_EQ(slots.find_slot(0xcc, 1500), &slots[2]);
  EXPECT_EQ(slots.find_slot(0xdd, 1500), &slots[1]);
  // Its own slot even when long silent.
  EXPECT_EQ(slots.find_slot(0xaa, 1000000), &slots[0]);
}

TEST(SlotTable, SeventhPhoneWaitsUntilASlotIsSilentForMoreThan30Seconds) {
  SlotTable slots(0, 1200);
  for (std::size_t i = 0; i < 6; ++i) {
    slots[i].phone_id = 0x100 + i;
    slots[i].last_seen_ms = 50000 + i * 10;
  }
  slots[3].last_seen_ms = 40000;  // the first to fall silent
  EXPECT_EQ(slots.find_slot(0x999, 70000), nullptr);   // slot 3 silent exactly 30 s
  EXPECT_EQ(slots.find_slot(0x999, 70001), &slots[3]);  // more than 30 s
  EXPECT_EQ(slots.find_slot(0x999, 80001), &slots[0]);  // table order among the silent

  // A phone stamped after the caller read its clock has just been heard, not 2^64 ms ago.
  for (std::size_t i = 0; i < 6; ++i) slots[i].last_seen_ms = 90000;
  slots[4].last_seen_ms = 90005;
  EXPECT_EQ(slots.find_slot(0x999, 90000), nullptr);
}

TEST(SingerSlotWave, PeakOf480SamplesPublishedInOrder) {
  SlotTable slots(0, 1200);
  SingerSlot& slot = slots[0];
  std::vector<float> block(256, 0.0f);
  block[10] = -0.75f;
  block[20] = std::numeric_limits<float>::quiet_NaN();  // leaves the peak as it is
  slot.record_wave(block);                              // 256 samples
  EXPECT_EQ(slot.wave_write_index.load(), 0u);
  std::vector<float> rest(224, 0.1f);
  slot.record_wave(rest);  // completes the first 480
  EXPECT_EQ(slot.wave_write_index.load(), 1u);
  EXPECT_EQ(slot.wave_history[0].load(), 0.75f);
  EXPECT_EQ(slot.wave_count, 0u);
  EXPECT_EQ(slot.wave_peak, 0.0f);

  // A span that ends mid-block: the peak restarts for the next entry.
  std::vector<float> two(960, 0.0f);
  two[100] = 0.5f;
  two[700] = -0.25f;
  slot.record_wave(two);
  EXPECT_EQ(slot.wave_write_index.load(), 3u);
  EXPECT_EQ(slot.wave_history[1].load(), 0.5f);
  EXPECT_EQ(slot.wave_history[2].load(), 0.25f);

  // The history is a ring of 256 entries.
  std::vector<float> loud(480 * 256, 0.0f);
  for (std::size_t e = 0; e < 256; ++e) loud[e * 480] = static_cast<float>(e) / 256.0f;
  slot.record_wave(loud);
  EXPECT_EQ(slot.wave_write_index.load(), 259u);
  EXPECT_EQ(slot.wave_history[0].load(), 253.0f / 256.0f);  // entry 256 replaced entry 0
  EXPECT_EQ(slot.wave_history[2].load(), 255.0f / 256.0f);  // entry 258, the newest
}

TEST(ProgramClock, SecondsAndMillisecondsShareOneStart) {
  const std::uint64_t before_ms = program_clock::now_ms();
  const double s = program_clock::now_s();
  const std::uint64_t after_ms = program_clock::now_ms();
  EXPECT_LE(before_ms, after_ms);
  EXPECT_GE(s, 0.0);
  const auto s_in_ms = static_cast<std::uint64_t>(std::floor(s * 1000.0));
  EXPECT_LE(before_ms, s_in_ms + 1);  // + 1 for rounding of the double
  EXPECT_LE(s_in_ms, after_ms);
}

}  // namespace
}  // namespace corvella
