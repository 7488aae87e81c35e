/*
 * Checks how an output configuration is chosen from the ranges a device offers, how its buffer
 * size is settled, and how the result is described in a line of text. The ranking tests fix the
 * order of compare_ranges(), on which best_range() and then choose_config() depend: the best range
 * supplies format and channels, and the rate is picked inside it. The buffer and description tests
 * stand apart and call their functions directly. No audio device is opened, since the ranges and
 * limits are plain values built here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/config.h"

namespace corvella {
namespace {

using F = SampleFormat;

// The buffer limits are the same for each range built here, so two ranges differ only in format,
// channels and rates.
ConfigRange range(F format, std::uint16_t channels, std::uint32_t min_rate,
                  std::uint32_t max_rate) {
  return ConfigRange{format, channels, min_rate, max_rate, 64, 65536};
}

TEST(ConfigRanking, FormatNamesAndPreferenceOrder) {
  const std::vector<std::pair<F, std::string>> names = {
      {F::i8, "i8"},   {F::i16, "i16"},   {F::i24, "i24"},       {F::i32, "i32"},
      {F::i64, "i64"}, {F::u8, "u8"},     {F::u16, "u16"},       {F::u24, "u24"},
      {F::u32, "u32"}, {F::u64, "u64"},   {F::f32, "f32"},       {F::f64, "f64"},
      {F::dsd_u8, "dsdu8"}, {F::dsd_u16, "dsdu16"}, {F::dsd_u32, "dsdu32"}};
  for (const auto& [format, name] : names) EXPECT_EQ(format_name(format), name);

  // The position in this list is the expected rank, 0 being the best: f32 is 0 and dsd_u8 is 14.
  // The order does not follow width alone, as i64 and u64 come after the 16-bit formats.
  const std::vector<F> order = {F::f32, F::f64,  F::i32, F::u32,    F::i24,
                                F::u24, F::i16,  F::u16, F::i64,    F::u64,
                                F::i8,  F::u8,   F::dsd_u32, F::dsd_u16, F::dsd_u8};
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(format_rank(order[i]), int(i));
  // Playable is independent of rank: f64 has rank 1 and is not playable, while i16 with rank 6 is.
  for (F format : order) {
    EXPECT_EQ(is_playable(format),
              format == F::f32 || format == F::i32 || format == F::i16 || format == F::u16);
  }
}

TEST(ConfigRanking, FirstDifferingCriterionDecides) {
  struct Case {
    const char* why;
    ConfigRange better;
    ConfigRange worse;
  };
  // The criteria apply in this order: channels (two, then one, then the larger count), format
  // rank, whether 48000 lies in the range, whether 44100 does, and last the maximum rate. Many
  // rows give the losing range the advantage on a later criterion. In the first, u8 at 8000 Hz
  // wins on stereo alone over f32 reaching 192000 Hz.
  const Case cases[] = {
      {"stereo beats mono", range(F::u8, 2, 8000, 8000), range(F::f32, 1, 8000, 192000)},
      {"mono beats six channels", range(F::i16, 1, 48000, 48000), range(F::f32, 6, 48000, 48000)},
      {"more channels among the rest", range(F::i16, 8, 8000, 8000), range(F::f32, 4, 48000, 48000)},
      {"stereo beats three", range(F::i16, 2, 8000, 8000), range(F::f32, 3, 48000, 48000)},
      {"f32 beats f64", range(F::f32, 2, 8000, 8000), range(F::f64, 2, 48000, 48000)},
      {"i32 beats i16", range(F::i32, 2, 8000, 8000), range(F::i16, 2, 48000, 48000)},
      {"i24 beats i16", range(F::i24, 2, 8000, 8000), range(F::i16, 2, 48000, 48000)},
      {"u16 beats i64", range(F::u16, 2, 8000, 8000), range(F::i64, 2, 48000, 48000)},
      {"u8 beats dsd", range(F::u8, 2, 8000, 8000), range(F::dsd_u32, 2, 48000, 48000)},
      {"48 kHz beats 44.1 kHz", range(F::f32, 2, 48000, 48000), range(F::f32, 2, 44100, 44100)},
      {"48 kHz beats a higher maximum", range(F::f32, 2, 8000, 48000),
       range(F::f32, 2, 88200, 192000)},
      {"44.1 kHz beats neither", range(F::f32, 2, 44100, 44100), range(F::f32, 2, 88200, 192000)},
      {"then the higher maximum", range(F::f32, 2, 88200, 192000), range(F::f32, 2, 8000, 32000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_GT(compare_ranges(c.better, c.worse), 0);
    EXPECT_LT(compare_ranges(c.worse, c.better), 0);
    // Both list orders are tried, since best_range() must find the winner by rank and not by its
    // position.
    const std::vector<ConfigRange> both_orders[] = {{c.better, c.worse}, {c.worse, c.better}};
    for (const auto& list : both_orders) {
      const auto best = best_range(list);
      ASSERT_TRUE(best.has_value());
      EXPECT_EQ(compare_ranges(*best, c.better), 0);
      EXPECT_EQ(best->max_rate, c.better.max_rate);
    }
  }
}

TEST(ConfigRanking, FullTieTakesTheLaterRange) {
  // Both ranges contain 44100 and 48000 and end at 96000, so they tie although their minimum rates
  // differ. The minimum is no criterion of its own, and neither is max_buffer, which serves here
  // as a mark showing which of the two came back.
  std::vector<ConfigRange> ties = {range(F::f32, 2, 8000, 96000), range(F::f32, 2, 16000, 96000)};
  ties[0].max_buffer = 1;
  ties[1].max_buffer = 2;
  EXPECT_EQ(compare_ranges(ties[0], ties[1]), 0);
  EXPECT_EQ(best_range(ties)->max_buffer, 2u);
  EXPECT_FALSE(best_range({}).has_value());
}

TEST(ChooseConfig, PicksChannelsFormatAndRateOfTheBestRange) {
  struct Case {
    const char* why;
    std::vector<ConfigRange> ranges;
    F format;
    std::uint16_t channels;
    std::uint32_t rate;
  };
  // The rate is 48000 if the winning range contains it, else 44100, else the range's maximum. Both
  // ends are inclusive: 8000 to 44100 yields 44100. In the fourth case neither range holds a
  // preferred rate, so the one reaching 96000 beats the one reaching 32000 and its maximum is
  // used.
  const Case cases[] = {
      {"a 48 kHz-only range wins over one that stops at 44.1 kHz",
       {range(F::f32, 2, 8000, 44100), range(F::f32, 2, 48000, 48000)}, F::f32, 2, 48000},
      {"wide span containing 48 kHz", {range(F::f32, 2, 1, 384000)}, F::f32, 2, 48000},
      {"44.1 kHz when 48 kHz is not offered", {range(F::i16, 2, 8000, 44100)}, F::i16, 2, 44100},
      {"neither: the maximum rate of the best range",
       {range(F::f32, 2, 8000, 32000), range(F::f32, 2, 88200, 96000)}, F::f32, 2, 96000},
      {"mono device", {range(F::i32, 1, 48000, 48000)}, F::i32, 1, 48000},
      {"eight channels", {range(F::u16, 8, 48000, 48000)}, F::u16, 8, 48000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const ConfigChoice choice = choose_config(c.ranges);
    ASSERT_TRUE(choice.config.has_value()) << choice.error;
    EXPECT_EQ(choice.config->format, c.format);
    EXPECT_EQ(choice.config->channels, c.channels);
    EXPECT_EQ(choice.config->rate, c.rate);
  }
}

TEST(ChooseConfig, Failures) {
  struct Case {
    std::vector<ConfigRange> ranges;
    std::string error;
  };
  // Only the winning range is examined for errors. In the last case 400 to 800 contains neither
  // preferred rate, so the maximum of 800 is taken and then fails the 1000 Hz limit.
  const Case cases[] = {
      {{}, "No supported configuration"},
      // 24-bit ranks above 16-bit, and there is no falling back to the playable format.
      {{range(F::i16, 2, 48000, 48000), range(F::i24, 2, 48000, 48000)},
       "unsupported sample format i24"},
      {{range(F::f64, 2, 48000, 48000)}, "unsupported sample format f64"},
      {{range(F::f32, 2, 400, 800)},
       "Sample rate 800 Hz is below the lowest supported rate of 1000 Hz"},
  };
  for (const Case& c : cases) {
    const ConfigChoice choice = choose_config(c.ranges);
    EXPECT_FALSE(choice.config.has_value());
    EXPECT_EQ(choice.error, c.error);
  }
}

TEST(BufferGeometry, FixedPeriodMustFitTheDeviceSpans) {
  const PeriodSpan span{32, 4096, 16384};
  struct Case {
    std::uint32_t frames;
    PeriodSpan span;
    std::optional<std::string> error;
  };
  // The first two span values bound the period inclusively, so 32 and 4096 both pass. The third
  // must hold two periods: 4096 needs 8192, which 8191 misses by one, and half of 8191 in whole
  // numbers is the 4095 in the message. Zero is reported before the limits are looked at, even
  // when the span is all zero.
  const Case cases[] = {
      {128, span, std::nullopt},
      {32, span, std::nullopt},
      {4096, span, std::nullopt},
      {0, span, "buffer size must be greater than 0"},
      {16, span, "Buffer size 16 is not in the supported range 32..=4096"},
      {100000, span, "Buffer size 100000 is not in the supported range 32..=4096"},
      {4096, PeriodSpan{32, 4096, 8191}, "Buffer size 4096 exceeds the maximum supported value of 4095"},
      {0, PeriodSpan{0, 0, 0}, "buffer size must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    EXPECT_EQ(check_fixed_period(c.frames, c.span), c.error);
  }
  // The order is the order of preference: the fixed size comes first and the system default
  // second, as the fallback.
  const std::vector<BufferRequest> requests = buffer_requests(128);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].system_default);
  EXPECT_EQ(requests[0].frames, 128u);
  EXPECT_TRUE(requests[1].system_default);
}

TEST(BufferGeometry, SystemDefaultPeriodIsNeverBelowSixtyFourFrames) {
  // Sizes below 64 are raised to it and others pass unchanged; 341 is not rounded to a power of
  // two.
  const std::pair<std::uint64_t, std::uint64_t> picked_and_asked[] = {
      {1, 64}, {8, 64}, {63, 64}, {64, 64}, {65, 65}, {341, 341}, {1024, 1024}};
  for (const auto& [picked, asked] : picked_and_asked) {
    EXPECT_EQ(fallback_period(picked), asked) << picked;
  }
}

TEST(Description, DeviceNameIsTheFirstLineOfTheDescription) {
  EXPECT_EQ(device_name(std::string_view("Default Audio Device")), "Default Audio Device");
  EXPECT_EQ(device_name(std::string_view("HDA Intel PCH\nFront speakers")), "HDA Intel PCH");
  // A carriage return is dropped only as part of a line ending. Without a newline after it, as in
  // the next case, it stays in the name.
  EXPECT_EQ(device_name(std::string_view("USB Audio\r\nsecond line")), "USB Audio");
  EXPECT_EQ(device_name(std::string_view("ends with CR\r")), "ends with CR\r");
  EXPECT_EQ(device_name(std::string_view("")), "");
  // A missing description gives a question mark, whereas an empty one gives an empty name.
  EXPECT_EQ(device_name(std::nullopt), "?");
}

TEST(Description, LineWithBufferTextAndBluetoothWarning) {
  EXPECT_EQ(describe_output("Default Audio Device", 48000, 2, BufferRequest{false, 128}),
            "Default Audio Device @ 48000 Hz, 2 ch, buffer 128 frames");
  EXPECT_EQ(describe_output("Default Audio Device", 44100, 1, BufferRequest{true, 0}),
            "Default Audio Device @ 44100 Hz, 1 ch, buffer system default");
  // The hex escapes are the UTF-8 bytes of the warning sign. The space after them also ends the
  // last escape, which would otherwise take in the B, a hex digit.
  const std::string warning =
      "  \xe2\x9a\xa0 Bluetooth output adds 150-250 ms: use wired or built-in speakers";
  EXPECT_EQ(describe_output("JBL BlueTooth Speaker", 48000, 2, BufferRequest{false, 256}),
            "JBL BlueTooth Speaker @ 48000 Hz, 2 ch, buffer 256 frames" + warning);

  struct Case {
    const char* name;
    bool bluetooth;
  };
  // The word bluetooth matches in any case and anywhere in the name, but Hands-Free and A2DP match
  // only when written exactly so.
  const Case cases[] = {
      {"bluetooth", true},          {"BLUETOOTH headset", true}, {"My Bluetooth", true},
      {"Headset Hands-Free", true}, {"Headset A2DP Sink", true}, {"headset hands-free", false},
      {"HANDS-FREE", false},        {"a2dp sink", false},        {"A2dp", false},
      {"Blue tooth", false},        {"Default Audio Device", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_bluetooth_name(c.name), c.bluetooth);
    const std::string line = describe_output(c.name, 48000, 2, BufferRequest{false, 128});
    EXPECT_EQ(line.ends_with(warning), c.bluetooth);
  }
}

}  // namespace
}  // namespace corvella
