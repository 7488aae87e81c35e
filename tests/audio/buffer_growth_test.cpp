// The device buffer's growth after repeated underruns: when it grows, how far, and the line
// that says so.
#include "audio/buffer_growth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace corvella {
namespace {

constexpr double kWindow = BufferGrowth::kRepeatWindow_s;

struct Underrun {
  double at_s;
  // When true, the underrun asks for nothing and does not count as the first of a pair either.
  bool after_absence = false;
};

struct GrowthCase {
  const char* what;
  std::vector<Underrun> underruns;
  // One entry for each underrun, in the same order; nullopt means no growth is asked for.
  std::vector<std::optional<std::uint64_t>> asks;  // what each underrun asks for
};

// Each gap runs from the last underrun that counted, and a gap of exactly one window is still a
// repeat. An ask changes nothing by itself: the burst gets 512 twice because grown() is not called
// here, so both asks double the same 256.
TEST(BufferGrowth, GrowsOnlyWhenAnUnderrunRepeatsWithinTheWindow) {
  const std::vector<GrowthCase> cases = {
      {"a single underrun", {{5.0}}, {std::nullopt}},
      {"two far apart", {{5.0}, {5.0 + kWindow + 0.1}}, {std::nullopt, std::nullopt}},
      {"two within the window", {{5.0}, {5.0 + kWindow}}, {std::nullopt, 512}},
      {"a burst", {{5.0}, {5.1}, {5.2}}, {std::nullopt, 512, 512}},
      {"one every 1.5 windows, each against the last",
       {{0.0}, {1.5 * kWindow}, {3.0 * kWindow}},
       {std::nullopt, std::nullopt, std::nullopt}},
      {"absences do not count",
       {{5.0, true}, {6.0, true}, {7.0}, {8.0, true}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"an absence between two underruns leaves them repeated",
       {{5.0}, {6.0, true}, {7.0}},
       {std::nullopt, std::nullopt, 512}},
  };
  for (const GrowthCase& c : cases) {
    SCOPED_TRACE(c.what);
    BufferGrowth growth(256, 48000);  // nothing is installed: the buffer stays 256
    // Ends the test on unequal lengths, since the loop below indexes both lists with one counter.
    ASSERT_EQ(c.underruns.size(), c.asks.size());
    for (std::size_t i = 0; i < c.underruns.size(); ++i) {
      EXPECT_EQ(growth.note_underrun(c.underruns[i].at_s, c.underruns[i].after_absence), c.asks[i])
          << "underrun " << i;
    }
  }
}

// Each step doubles the buffer and needs two underruns of its own; the ceiling is 45 ms.
TEST(BufferGrowth, DoublesStepByStepUpToTheCeiling) {
  BufferGrowth growth(256, 48000);
  EXPECT_EQ(growth.max_buffer(), 2048u);
  double now = 10.0;
  std::vector<std::uint64_t> steps;
  // Three rounds grow the buffer and the fourth breaks out, as 4096 frames would pass the ceiling;
  // the bound of six ends the loop even if the asks never stopped.
  for (int round = 0; round < 6; ++round) {
    // From the second round on, this comes one second after an underrun and still asks for
    // nothing, because grown() started the count afresh.
    EXPECT_EQ(growth.note_underrun(now += 1.0), std::nullopt) << "first of round " << round;
    const std::optional<std::uint64_t> ask = growth.note_underrun(now += 1.0);
    if (!ask) break;
    steps.push_back(*ask);
    growth.grown(*ask);
  }
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{512, 1024, 2048}));
  EXPECT_EQ(growth.buffer(), 2048u);
  EXPECT_EQ(growth.note_underrun(now += 0.5), std::nullopt) << "at the ceiling";
}

// The ceiling is the last doubling of the opening buffer that fits in 45 ms, not 45 ms itself. At
// 48000 Hz the limit is 2160 frames, so 200 goes through 400 and 800 to 1600 and stops before
// 3200; at 44100 Hz it is 1984.5 frames, so 256 stops at 1024. An opening buffer already past the
// limit is its own ceiling, and 0 stays 0.
TEST(BufferGrowth, CeilingFollowsTheRateAndTheOpeningBuffer) {
  struct Ceiling {
    std::uint64_t buffer;
    std::uint32_t rate;
    std::uint64_t max_buffer;
  };
  const std::vector<Ceiling> cases = {
      {256, 48000, 2048},  {128, 48000, 2048},  {512, 48000, 2048},
      {200, 48000, 1600},  {256, 44100, 1024},  {256, 96000, 4096},
      {2048, 48000, 2048}, {4096, 48000, 4096}, {0, 48000, 0},
  };
  for (const Ceiling& c : cases) {
    EXPECT_EQ(BufferGrowth(c.buffer, c.rate).max_buffer(), c.max_buffer)
        << c.buffer << " frames at " << c.rate << " Hz";
  }
  BufferGrowth at_ceiling(2048, 48000);
  EXPECT_EQ(at_ceiling.note_underrun(1.0), std::nullopt);
  EXPECT_EQ(at_ceiling.note_underrun(1.1), std::nullopt);
}

// The device may grant another buffer than asked: the next step doubles what it granted; one
// that grants no more than before ends the growth, as a refusal does.
TEST(BufferGrowth, FollowsWhatTheDeviceGrantedAndStopsWhenItCannotGrow) {
  BufferGrowth granted_more(256, 48000);
  granted_more.note_underrun(1.0);
  ASSERT_EQ(granted_more.note_underrun(2.0), 512u);
  granted_more.grown(600);
  EXPECT_EQ(granted_more.note_underrun(3.0), std::nullopt) << "a new step starts its count";
  EXPECT_EQ(granted_more.note_underrun(4.0), 1200u);

  BufferGrowth granted_less(256, 48000);
  granted_less.note_underrun(1.0);
  ASSERT_EQ(granted_less.note_underrun(2.0), 512u);
  // The grant equals the old buffer, so the next pair, one second apart, asks for nothing.
  granted_less.grown(256);
  granted_less.note_underrun(3.0);
  EXPECT_EQ(granted_less.note_underrun(4.0), std::nullopt);

  BufferGrowth refused(256, 48000);
  refused.stop();
  refused.note_underrun(1.0);
  EXPECT_EQ(refused.note_underrun(2.0), std::nullopt);
}

// The added latency is the difference between the two buffers divided by the rate: (2048 - 256) /
// 48000 gives 37.3 ms, counted from the 256 passed in and not from the previous doubling.
TEST(BufferGrowth, LineGivesTheBufferAndTheLatencyItAdds) {
  EXPECT_EQ(buffer_growth_text(512, 256, 48000),
            "output buffer grown to 512 frames (10.7 ms) after repeated underruns: 5.3 ms more "
            "latency");
  EXPECT_EQ(buffer_growth_text(2048, 256, 48000),
            "output buffer grown to 2048 frames (42.7 ms) after repeated underruns: 37.3 ms more "
            "latency");
  EXPECT_EQ(buffer_growth_text(882, 441, 44100),
            "output buffer grown to 882 frames (20.0 ms) after repeated underruns: 10.0 ms more "
            "latency");
}

}  // namespace
}  // namespace corvella
