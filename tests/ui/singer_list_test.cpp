// The window's singer list: who is listed, names, meters, waveforms and activity.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "singer/phone_settings.h"
#include "singer/slots.h"
#include "ui/singer_list.h"
#include "scratch_store.h"

namespace corvella {
namespace {

class SingerListTest : public ::testing::Test {
 protected:
  void hold(std::size_t slot, std::uint64_t phone_id, std::uint64_t last_seen_ms) {
    slots_[slot].phone_id = phone_id;
    slots_[slot].last_seen_ms = last_seen_ms;
  }
  std::vector<std::uint64_t> frame(std::uint64_t now_ms, double dt = 0.033) {
    return update_singer_list(slots_, views_, dt, static_cast<double>(now_ms) / 1000.0, now_ms,
                              scratch_.store());
  }
  // Feeds whole wave entries of the given peaks into a slot's history.
  void record_entries(std::size_t slot, const std::vector<float>& peaks) {
    std::vector<float> span(kWaveSpan, 0.0f);
    for (const float peak : peaks) {
      span[7] = peak;
      slots_[slot].record_wave(span);
    }
  }

  testing::ScratchStore scratch_;
  SlotTable slots_{0, 1200};
  SingerViews views_;
};

TEST_F(SingerListTest, ListsPhonesHeardWithinThreeSecondsInTableOrder) {
  EXPECT_TRUE(frame(100000).empty());
  hold(4, 0x44, 100000 - 2999);
  hold(1, 0x11, 100000);
  hold(2, 0x22, 100000 - 3000);   // silent for 3 s: kept in its slot, not listed
  hold(3, 0x33, 100000 + 5);      // stamped by the receiver after the frame read its clock
  EXPECT_EQ(frame(100000), (std::vector<std::uint64_t>{0x11, 0x33, 0x44}));
  EXPECT_EQ(views_.count(0x22), 0u);
  EXPECT_EQ(views_.size(), 3u);

  slots_[2].last_seen_ms = 99999;  // heard again: listed again
  EXPECT_EQ(frame(100000), (std::vector<std::uint64_t>{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(frame(100001), (std::vector<std::uint64_t>{0x11, 0x22, 0x33}));
}

TEST_F(SingerListTest, NewViewIsNamedFromItsNicknameStringElsePhoneN) {
  scratch_.set(nick_key(0xa), "Anna");
  scratch_.set(nick_key(0xb), "");
  scratch_.set(nick_key(0xc), 5);
  hold(0, 0xa, 1000);
  hold(1, 0xb, 1000);
  hold(2, 0xc, 1000);
  hold(5, 0xd, 1000);
  frame(1000);
  EXPECT_EQ(views_.at(0xa).name, "Anna");
  EXPECT_EQ(views_.at(0xb).name, "");
  EXPECT_EQ(views_.at(0xc).name, "Phone 3");
  EXPECT_EQ(views_.at(0xd).name, "Phone 6");
  EXPECT_TRUE(views_.at(0xd).expanded);

  // An existing view keeps its name; only a new one reads the store.
  scratch_.set(nick_key(0xd), "Dora");
  frame(1033);
  EXPECT_EQ(views_.at(0xd).name, "Phone 6");
  views_.erase(0xd);
  frame(1066);
  EXPECT_EQ(views_.at(0xd).name, "Dora");
}

TEST_F(SingerListTest, MeterJumpsToThePeakAndFalls45DbPerSecond) {
  hold(0, 0x5, 1000);
  frame(1000, 0.0);
  EXPECT_EQ(views_.at(0x5).meter_db, -90.0f);  // no output yet: the initial -90 holds

  slots_[0].output_peak = 0.5f;
  frame(1000, 0.1);
  EXPECT_FLOAT_EQ(views_.at(0x5).meter_db, 20.0f * std::log10(0.5f));
  EXPECT_EQ(slots_[0].output_peak.load(), 0.0f);  // taken by the window

  const float loud = views_.at(0x5).meter_db;
  frame(1100, 0.1);
  EXPECT_FLOAT_EQ(views_.at(0x5).meter_db, loud - 4.5f);
  frame(1200, 10.0);
  EXPECT_EQ(views_.at(0x5).meter_db, -100.0f);  // never below the 0.00001 floor

  slots_[0].output_peak = 1.0f;
  frame(1300, 0.033);
  EXPECT_EQ(views_.at(0x5).meter_db, 0.0f);
}

TEST_F(SingerListTest, WaveformIsTheLast150EntriesWithLeadingZeros) {
  hold(0, 0x5, 1000);
  record_entries(0, {0.1f, 0.2f, 0.3f});
  frame(1000);
  const std::vector<float>& early = views_.at(0x5).waveform;
  ASSERT_EQ(early.size(), kWaveformLength);
  for (std::size_t k = 0; k < 147; ++k) ASSERT_EQ(early[k], 0.0f) << k;
  EXPECT_EQ(early[147], 0.1f);
  EXPECT_EQ(early[148], 0.2f);
  EXPECT_EQ(early[149], 0.3f);

  std::vector<float> many(300);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i) / 1000.0f;
  record_entries(0, many);  // 303 entries in all: the ring has wrapped
  frame(1033);
  const std::vector<float>& late = views_.at(0x5).waveform;
  for (std::size_t k = 0; k < kWaveformLength; ++k) {
    ASSERT_EQ(late[k], static_cast<float>(150 + k) / 1000.0f) << k;
  }
}

TEST_F(SingerListTest, ActiveWhileTheLast200MsExceed003) {
  hold(0, 0x5, 1000);
  record_entries(0, {0.5f});
  record_entries(0, std::vector<float>(19, 0.0f));  // the loud entry is 20th from the end
  frame(1000);
  EXPECT_EQ(views_.at(0x5).last_active, 1.0);

  record_entries(0, {0.03f});  // pushes it out; 0.03 itself is not above the threshold
  frame(2000);
  EXPECT_EQ(views_.at(0x5).last_active, 1.0);

  record_entries(0, {0.0301f});
  frame(2500);
  EXPECT_EQ(views_.at(0x5).last_active, 2.5);
}

}  // namespace
}  // namespace corvella
