/*
 * Checks the window's and overlay's text, colour, fade and geometry functions against expected
 * values, mostly as tables of cases run through one loop. The functions are called directly, with
 * no window or graphics context. Small wrappers hand the text functions a used buffer, so each
 * result also shows that old content is replaced. The waveform is tested in two stages: first the
 * shape and colour of single bars, then the image painted from them, which takes waveform_bar as
 * its reference. A wrong bar can therefore fail tests in both stages.
 */
#include "ui/ui_logic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <limits>
#include <string>
#include <vector>

namespace corvella::ui {
namespace {

// Used as an input only. NaN never equals itself, so the NaN cases expect an ordinary number or
// text.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// The text functions write into a buffer the caller reuses; each starts with stale content.
const std::string kStale = "stale text from an earlier frame";

// Comparing the whole buffer catches a function that appends to the old text or leaves its tail
// behind.
std::string value_text_of(float value, float factor, std::string_view suffix) {
  std::string out = kStale;
  value_text(out, value, factor, suffix);
  return out;
}

std::string panel_statistics_text_of(float queued_ms, std::uint64_t dropouts) {
  std::string out = kStale;
  panel_statistics_text(out, queued_ms, dropouts);
  return out;
}

std::string address_line_of(std::string_view name, std::string_view address) {
  std::string out = kStale;
  address_line(out, name, address);
  return out;
}

TEST(ValueText, RoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    float value, factor;
    std::int32_t expected;
  };
  // Exact halves move away from zero, so 2.5 gives 3 and -2.5 gives -3. Values beyond 32 bits stop
  // at the nearest limit, because converting them directly to an integer is undefined. 2147483520
  // is the largest float below 2^31 and must pass through unchanged.
  const Case cases[] = {
      {6.0f, 1.0f, 6},        {0.6f, 100.0f, 60},    {-50.0f, 1.0f, -50},   {20.0f, 1.0f, 20},
      {2.5f, 1.0f, 3},        {-2.5f, 1.0f, -3},     {0.49f, 1.0f, 0},      {-0.4f, 1.0f, 0},
      {35.7f, 1.0f, 36},      {kNaN, 1.0f, 0},       {kInf, 1.0f, kMax},    {-kInf, 1.0f, kMin},
      {3e9f, 1.0f, kMax},     {-3e9f, 1.0f, kMin},   {2147483520.0f, 1.0f, 2147483520},
      {-2147483648.0f, 1.0f, kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rounded_value(c.value, c.factor), c.expected) << c.value << " x " << c.factor;
  }
}

// The factor turns a stored value into the displayed one: 0.6 times 100 reads as 60 %, while 20 is
// already a percentage and takes factor 1.
TEST(ValueText, DefaultSettingsReadAsTheyDoInThePanel) {
  EXPECT_EQ(value_text_of(6.0f, 1.0f, "dB"), "6 dB");
  EXPECT_EQ(value_text_of(0.6f, 100.0f, "%"), "60 %");
  EXPECT_EQ(value_text_of(-50.0f, 1.0f, "dB"), "-50 dB");
  EXPECT_EQ(value_text_of(20.0f, 1.0f, "%"), "20 %");
  EXPECT_EQ(value_text_of(-0.3f, 1.0f, "dB"), "0 dB");  // never "-0"
  EXPECT_EQ(value_text_of(kNaN, 100.0f, "%"), "0 %");
}

TEST(Texts, StatisticsLineRoundsHalfToEvenOnTheBinaryValue) {
  struct Case {
    float queued;
    std::uint64_t dropouts;
    const char* expected;
  };
  // 12.5 and 13.5 are exact in binary, so they are true ties and go to the even neighbours 12 and
  // 14. rounded_value would make the first 13. The long dropout count is the largest 64-bit value,
  // which must print as unsigned.
  const Case cases[] = {
      {12.5f, 0, "Wi-Fi buffer 12 ms \u00b7 dropouts 0/s"},
      {13.5f, 3, "Wi-Fi buffer 14 ms \u00b7 dropouts 3/s"},
      {20.0f, 18446744073709551615u, "Wi-Fi buffer 20 ms \u00b7 dropouts 18446744073709551615/s"},
      {0.0f, 1, "Wi-Fi buffer 0 ms \u00b7 dropouts 1/s"},
      {kNaN, 0, "Wi-Fi buffer NaN ms \u00b7 dropouts 0/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(panel_statistics_text_of(c.queued, c.dropouts), c.expected);
}

// With no address the two spaces on either side of it remain, which leaves four spaces between the
// dots.
TEST(Texts, AddressLineKeepsItsSeparatorsWhenTheAddressIsMissing) {
  EXPECT_EQ(address_line_of("Studio", "192.168.1.20"),
            "This computer: \"Studio\"  \u00b7  192.168.1.20  \u00b7  UDP port 50505");
  EXPECT_EQ(address_line_of("Studio", ""),
            "This computer: \"Studio\"  \u00b7    \u00b7  UDP port 50505");
}

TEST(LevelMeter, FillAndColourFollowTheLevel) {
  struct Case {
    float level_db;
    float fill;
    Rgba8 colour;
  };
  // The fill is linear from -80 dB to 0 dB and clamped at both ends: -12 gives 68 / 80 = 0.85.
  // Exactly -12 is still green and exactly -3 still yellow, so the colour changes only above those
  // levels. NaN shows an empty green meter.
  const Case cases[] = {
      {-100.0f, 0.0f, kGreen},  {-80.0f, 0.0f, kGreen},  {-40.0f, 0.5f, kGreen},
      {-12.0f, 0.85f, kGreen},  {-11.9f, 0.85125f, kYellow}, {-3.0f, 0.9625f, kYellow},
      {-2.0f, 0.975f, kRed},    {0.0f, 1.0f, kRed},      {6.0f, 1.0f, kRed},
      {kNaN, 0.0f, kGreen},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(meter_fill(c.level_db), c.fill, 1e-6f) << c.level_db;
    EXPECT_EQ(meter_colour(c.level_db), c.colour) << c.level_db;
  }
}

TEST(ListedPhones, KeepsPhonesThatHoldASlotInSlotOrder) {
  // The index is the slot number and 0 marks a free slot. 0x99 is listed but holds no slot, and
  // 0xff holds a slot but is not listed, so both are left out. 0x22 comes before 0x11 because slot
  // 1 precedes slot 3.
  const std::array<std::uint64_t, 6> slots{0, 0x22, 0, 0x11, 0, 0xff};
  std::vector<ListedPhone> out{{9, 9}};  // stale content is replaced
  listed_phones({0x11, 0x99, 0x22}, slots, out);
  EXPECT_EQ(out, (std::vector<ListedPhone>{{1, 0x22}, {3, 0x11}}));
  // An empty list must also clear the two entries left by the call before.
  listed_phones({}, slots, out);
  EXPECT_TRUE(out.empty());
}

TEST(Fade, FirstSightAnswersTheTargetThenMovesLinearly) {
  FadeStore fades;
  // The first call for an id ignores the elapsed time and jumps to the target, so nothing fades in
  // when a singer is first met.
  EXPECT_EQ(fades.animate(1, true, 0.033), 1.0f);   // already singing when first met
  EXPECT_EQ(fades.animate(2, false, 0.033), 0.0f);  // silent from the start: never shown

  struct Step {
    std::uint64_t id;
    bool target;
    double dt;
    float expected;
  };
  // The steps run in order on one store, each starting where the last step of the same id ended. A
  // full fade takes 0.7 s: 0.35 s moves by 0.5 and 0.07 s by 0.1. Id 2 climbs to 0.2, and another
  // 0.7 s would overshoot, so it stops at 1.
  const Step steps[] = {
      {1, false, 0.35, 0.5f},  {1, false, 0.35, 0.0f}, {1, false, 0.35, 0.0f},  // clamps at 0
      {1, true, 0.07, 0.1f},   {1, true, -1.0, 0.1f},  {1, true, kNaN, 0.1f},   // no time, no move
      {1, true, 10.0, 1.0f},   {2, true, 0.14, 0.2f},  {2, true, 0.7, 1.0f},
  };
  for (const Step& s : steps) {
    EXPECT_NEAR(fades.animate(s.id, s.target, s.dt), s.expected, 1e-6f)
        << "id " << s.id << " dt " << s.dt;
  }
}

TEST(OverlayName, LongNamesAreCutAtTwelveScalarValues) {
  struct Case {
    const char* name;
    const char* shown;
  };
  // Twelve characters fit unchanged. Thirteen become the first eleven plus an ellipsis, which is
  // twelve again. The count is in code points, not bytes: each microphone emoji takes four bytes
  // in UTF-8 but counts once, and no character is split.
  const Case cases[] = {
      {"", ""},
      {"Anna", "Anna"},
      {"ABCDEFGHIJKL", "ABCDEFGHIJKL"},
      {"ABCDEFGHIJKLM", "ABCDEFGHIJK\u2026"},
      {"Zo\u00eb \u00c5ngstr\u00f6m", "Zo\u00eb \u00c5ngstr\u00f6m"},  // 12 with accents
      {"Zo\u00eb \u00c5ngstr\u00f6ms", "Zo\u00eb \u00c5ngstr\u00f6\u2026"},
      {"\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4"
       "\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4",
       "\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4\U0001F3A4"
       "\U0001F3A4\U0001F3A4\U0001F3A4\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(overlay_name(c.name), c.shown) << c.name;
}

TEST(OverlayOrder, SortsByNameBytesAndKeepsEqualNamesInOrder) {
  struct Row {
    std::string name;
    int id;
  };
  // The id is each row's starting position, so the two "Phone 2" rows show whether equal names
  // keep their order. "Ann" comes before "Anna" because a prefix sorts first.
  std::vector<Row> rows{{"Phone 2", 1}, {"anna", 2}, {"Anna", 3}, {"Ann", 4},
                        {"Phone 2", 5}, {"\u00c9mile", 6}, {"Zed", 7}};
  // The written return type keeps the name a reference. Plain deduction would return a copy of the
  // string.
  sort_by_name(rows, [](const Row& r) -> const std::string& { return r.name; });
  std::vector<int> order;
  for (const Row& r : rows) order.push_back(r.id);
  // Upper case before lower case, and a UTF-8 lead byte (0xC3) after every ASCII letter.
  EXPECT_EQ(order, (std::vector<int>{4, 3, 1, 5, 7, 2, 6}));
}

TEST(OverlayGeometry, AnchoredTopRightAndOneRowPitchPerSinger) {
  struct Case {
    std::size_t rows;
    std::optional<MonitorArea> monitor;
    float scale;
    Rect expected;
  };
  // The first row is 64 high and each further row adds 74, so six rows give 64 + 5 x 74 = 434. The
  // right margin is 12: 1920 - 354 - 12 = 1554. The monitor's own origin is added to x and y, and
  // the scale multiplies size and margins. With no monitor the width counts as 1920 points, hence
  // 3840 - 708 - 24 = 3108 at scale 2.
  const Case cases[] = {
      {1, MonitorArea{0, 0, 1920}, 1, {1554, 140, 354, 64}},
      {2, MonitorArea{0, 0, 1920}, 1, {1554, 140, 354, 138}},
      {6, MonitorArea{0, 0, 1920}, 1, {1554, 140, 354, 434}},
      {1, MonitorArea{0, 0, 1280}, 1, {914, 140, 354, 64}},
      {1, MonitorArea{1920, 200, 1280}, 1, {2834, 340, 354, 64}},
      {3, std::nullopt, 1, {1554, 140, 354, 212}},
      // Twice the size on a monitor of content scale 2, measured in its pixels.
      {2, MonitorArea{0, 0, 2560}, 2, {1828, 280, 708, 276}},
      {1, MonitorArea{3840, 0, 3840}, 2, {6948, 280, 708, 128}},
      {1, std::nullopt, 2, {3108, 280, 708, 128}},
  };
  for (const Case& c : cases) {
    const Rect r = overlay_rect(c.rows, c.monitor, c.scale);
    EXPECT_EQ(r.x, c.expected.x);
    EXPECT_EQ(r.y, c.expected.y);
    EXPECT_EQ(r.w, c.expected.w);
    EXPECT_EQ(r.h, c.expected.h) << c.rows << " rows";
  }
}

TEST(OverlayColours, HsvSectorsAndWrapping) {
  struct Case {
    float hue, saturation, value;
    std::array<float, 3> rgb;
  };
  // Hue is a fraction of a full turn and wraps, so -0.25 means 0.75 and 1 is red again. For 0.53,
  // six sectors give 3.18: sector 3 with 0.18 left over, so green is 1 - 0.8 x 0.18 = 0.856. The
  // last case is the largest float below 1, at the very end of the last sector.
  const Case cases[] = {
      {0.0f, 1.0f, 1.0f, {1, 0, 0}},          {1.0f / 3.0f, 1.0f, 1.0f, {0, 1, 0}},
      {2.0f / 3.0f, 1.0f, 1.0f, {0, 0, 1}},   {1.0f, 1.0f, 1.0f, {1, 0, 0}},
      {-0.25f, 1.0f, 1.0f, {0.5f, 0, 1}},     {0.53f, 0.8f, 1.0f, {0.2f, 0.856f, 1.0f}},
      {0.41f, 0.8f, 1.0f, {0.2f, 1.0f, 0.568f}}, {0.1f, 0.8f, 1.0f, {1.0f, 0.68f, 0.2f}},
      {0.9f, 0.8f, 1.0f, {1.0f, 0.2f, 0.68f}}, {0.75f, 0.5f, 0.5f, {0.375f, 0.25f, 0.5f}},
      {std::nextafter(1.0f, 0.0f), 1.0f, 1.0f, {1.0f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const auto rgb = hsv_to_rgb(c.hue, c.saturation, c.value);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], c.rgb[i], 2e-5f) << "hue " << c.hue;
  }
}

TEST(OverlayColours, SrgbEncodingMatchesTheTransferCurve) {
  // Inputs outside 0 to 1 are clamped and NaN gives 0. 0.002 lies on the straight part of the
  // curve near black: 0.002 x 12.92 x 255 is about 6.6, which rounds to 7.
  const std::pair<float, int> cases[] = {{0.0f, 0},   {-1.0f, 0},  {0.002f, 7}, {0.2f, 124},
                                         {0.5f, 188}, {0.856f, 238}, {1.0f, 255}, {2.0f, 255},
                                         {kNaN, 0}};
  for (const auto& [linear, code] : cases) EXPECT_EQ(srgb_encode(linear), code) << linear;
  // Monotonic over the whole range.
  int previous = 0;
  for (int i = 0; i <= 10000; ++i) {
    const int code = srgb_encode(static_cast<float>(i) / 10000.0f);
    // Equal neighbours are allowed, since 10001 inputs share 256 codes.
    EXPECT_GE(code, previous);
    previous = code;
  }
}

TEST(OverlayRows, BackgroundAndNameColoursArePremultiplied) {
  // Colour channels fade together with alpha, as premultiplied colour requires. Fractions are
  // dropped: at half fade 17 becomes 8, 217 becomes 108 and 255 becomes 127.
  EXPECT_EQ(row_background(1.0f), (Rgba8{17, 17, 17, 217}));
  EXPECT_EQ(row_background(0.5f), (Rgba8{8, 8, 8, 108}));
  EXPECT_EQ(row_background(0.0f), (Rgba8{0, 0, 0, 0}));
  EXPECT_EQ(name_colour(1.0f), (Rgba8{255, 255, 255, 255}));
  EXPECT_EQ(name_colour(0.5f), (Rgba8{127, 127, 127, 127}));
}

TEST(OverlayRows, UnpremultipliedColourBlendsToThePremultipliedLook) {
  // Each channel is divided by the alpha: 17 x 255 / 217 is 19.98, so 20. Alpha 0 has nothing to
  // divide by and gives all zeros.
  EXPECT_EQ(unpremultiply({17, 17, 17, 217}), (Rgba8{20, 20, 20, 217}));
  EXPECT_EQ(unpremultiply({0, 0, 0, 0}), (Rgba8{0, 0, 0, 0}));
  // Straight blending multiplies by alpha again: the result is within half a code of the
  // premultiplied channel for every alpha and channel value.
  for (int a = 1; a < 256; ++a) {
    // A premultiplied channel cannot exceed its alpha, so larger values are not tried.
    for (int c = 0; c <= a; ++c) {
      // Brace initialisation refuses to narrow an int to eight bits, hence the explicit cast.
      const auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
      const Rgba8 straight = unpremultiply({u8(c), u8(c), u8(c), u8(a)});
      // Rounding the straight channel shifts it by at most 0.5, and blending scales that by a /
      // 255, which is at most 1. The tiny extra allows for double arithmetic.
      ASSERT_LE(std::fabs(straight.r * a / 255.0 - c), 0.5 + 1e-9) << c << "/" << a;
    }
  }
}

TEST(OverlayRows, WaveformBarsGeometryAndColour) {
  struct Case {
    std::size_t j, n;
    float v, fade;
    float x0, x1, y0, y1, rounding;
    Rgba8 colour;
  };
  // The distance between bar centres when 150 bars share the 200 points, about 1.33.
  const float pitch = 200.0f / 150.0f;
  // Bars are centred on y = 32, from 10 to 54 at full scale. A bar is one point narrower than its
  // pitch but at least 1 wide: ten bars have pitch 20 and width 19, while 150 bars are held at 1.
  // In the wide cases the corner radius is half the pitch.
  const Case cases[] = {
      // Oldest, quiet bar: 1 point wide, 1.5 high, blue-cyan at a quarter opacity.
      {0, 150, 0.0f, 1.0f, 138.0f + pitch / 2 - 0.5f, 138.0f + pitch / 2 + 0.5f, 31.25f, 32.75f,
       0.0f, {31, 60, 64, 64}},
      // Same bar in a half-faded row.
      {0, 150, 0.0f, 0.5f, 138.0f + pitch / 2 - 0.5f, 138.0f + pitch / 2 + 0.5f, 31.25f, 32.75f,
       0.0f, {16, 30, 32, 32}},
      // Newest, full-scale bar: 44 high, green.
      {149, 150, 1.0f, 1.0f, 138.0f + 149 * pitch + pitch / 2 - 0.5f,
       138.0f + 149 * pitch + pitch / 2 + 0.5f, 10.0f, 54.0f, 0.0f, {123, 254, 198, 254}},
      // Above full scale and NaN both draw as full scale.
      {149, 150, 4.0f, 1.0f, 138.0f + 149 * pitch + pitch / 2 - 0.5f,
       138.0f + 149 * pitch + pitch / 2 + 0.5f, 10.0f, 54.0f, 0.0f, {123, 254, 198, 254}},
      {149, 150, kNaN, 1.0f, 138.0f + 149 * pitch + pitch / 2 - 0.5f,
       138.0f + 149 * pitch + pitch / 2 + 0.5f, 10.0f, 54.0f, 0.0f, {123, 254, 198, 254}},
      // A quarter of full scale: half height.
      {75, 150, 0.25f, 1.0f, 138.0f + 75 * pitch + pitch / 2 - 0.5f,
       138.0f + 75 * pitch + pitch / 2 + 0.5f, 21.0f, 43.0f, 0.0f, {0, 0, 0, 159}},
      // Few wide bars get round corners.
      {0, 10, 0.0f, 1.0f, 138.5f, 157.5f, 31.25f, 32.75f, 10.0f, {31, 60, 64, 64}},
      {0, 1, 0.0f, 1.0f, 138.5f, 337.5f, 31.25f, 32.75f, 100.0f, {31, 60, 64, 64}},
  };
  for (const Case& c : cases) {
    const Bar bar = waveform_bar(c.j, c.n, c.v, c.fade);
    EXPECT_NEAR(bar.x0, c.x0, 1e-4f) << c.j << "/" << c.n;
    EXPECT_NEAR(bar.x1, c.x1, 1e-4f);
    EXPECT_NEAR(bar.y0, c.y0, 1e-4f);
    EXPECT_NEAR(bar.y1, c.y1, 1e-4f);
    EXPECT_EQ(bar.rounding, c.rounding);
    EXPECT_EQ(bar.colour.a, c.colour.a) << c.j << "/" << c.n << " v " << c.v;
    // An expected colour of all zeros means that only alpha is checked, as for the quarter-scale
    // bar.
    if (c.colour.r + c.colour.g + c.colour.b > 0) {
      // A channel may sit on a rounding edge of the single-precision curve: one code either way.
      EXPECT_NEAR(bar.colour.r, c.colour.r, 1) << c.j << "/" << c.n << " v " << c.v;
      EXPECT_NEAR(bar.colour.g, c.colour.g, 1);
      EXPECT_NEAR(bar.colour.b, c.colour.b, 1);
    }
    // The whole waveform stays inside its 200-point area ending 16 points from the right.
    EXPECT_GE(bar.x0, 138.0f - 1e-4f);
    EXPECT_LE(bar.x1, 338.0f + 1e-4f);
  }
}

}  // namespace
}  // namespace corvella::ui

namespace corvella::ui {
namespace {

// Red goes in the lowest byte and alpha in the highest, so {1, 2, 3, 4} becomes 0x04030201.
// Widening to unsigned first matters, because an alpha of 128 or more shifted by 24 would not fit
// a signed int.
std::uint32_t packed(Rgba8 c) {
  return std::uint32_t{c.r} | std::uint32_t{c.g} << 8 | std::uint32_t{c.b} << 16 |
         std::uint32_t{c.a} << 24;
}

// Rows of column x that hold a bar pixel, as [first, end).
std::pair<int, int> column_extent(const WaveImage& image, int x) {
  // Both stay -1 when the column has no painted pixel, which callers use to recognise a gap
  // between bars.
  int first = -1;
  int end = -1;
  for (int y = 0; y < kWaveImageHeight; ++y) {
    // Pixels are stored row by row, and 0 is a fully transparent one.
    if (image[static_cast<std::size_t>(y * kWaveImageWidth + x)] == 0) continue;
    if (first < 0) first = y;
    end = y + 1;
  }
  return {first, end};
}

// A row is painted when its centre lies inside the bar. The quiet bar runs from 21.25 to 22.75 in
// the image, so it takes the centres 21.5 and 22.5, which are rows 21 and 22.
TEST(WaveImage, EachOfTheHundredFiftyBarsFillsOneColumnAtItsHeight) {
  struct Case {
    float v;
    int first_row, end_row;  // the bar's rows in the 44-row image
  };
  // Quiet bars are 1.5 high around the middle (rows 21 and 22), full scale fills all 44,
  // a quarter of full scale is half height (rows 11 to 32).
  const Case cases[] = {{0.0f, 21, 23}, {1.0f, 0, 44}, {0.25f, 11, 33}};
  for (const Case& c : cases) {
    const std::vector<float> waveform(150, c.v);
    auto image = std::make_unique<WaveImage>();
    ASSERT_TRUE(rasterise_waveform(waveform, 1.0f, *image));
    int columns = 0;
    for (int x = 0; x < kWaveImageWidth; ++x) {
      const auto [first, end] = column_extent(*image, x);
      if (first < 0) continue;
      ++columns;
      EXPECT_EQ(first, c.first_row) << "column " << x << " v " << c.v;
      EXPECT_EQ(end, c.end_row) << "column " << x << " v " << c.v;
    }
    // The total catches a bar that is lost or spreads over two columns, which the per-column
    // height checks would not notice.
    EXPECT_EQ(columns, 150) << "v " << c.v;
  }
}

TEST(WaveImage, BarsKeepTheirOwnColourAndPlace) {
  std::vector<float> waveform(150);
  // Rising values give the bars different colours along the row, so a bar painted in a distant
  // place shows up as a wrong colour.
  for (std::size_t j = 0; j < waveform.size(); ++j) waveform[j] = static_cast<float>(j) / 150.0f;
  auto image = std::make_unique<WaveImage>();
  ASSERT_TRUE(rasterise_waveform(waveform, 0.8f, *image));
  for (std::size_t j = 0; j < waveform.size(); ++j) {
    const Bar bar = waveform_bar(j, waveform.size(), waveform[j], 0.8f);
    // The one column whose pixel centre lies in the bar (its left edge included), with the
    // edge on the 1/256-pixel grid: every third bar starts exactly on a pixel centre.
    const float left = std::round((bar.x0 - kWaveLeft) * 256.0f) / 256.0f;
    // Finds the first pixel centre at or right of the edge. Bar 0 starts at 0.167 and takes column
    // 0. Bar 1 starts at 1.5, exactly the centre of column 1; without the rounding above, an error
    // just over 1.5 would push it to column 2.
    const int x = static_cast<int>(std::ceil(left - 0.5f));
    // The middle row, 22, is covered by even the thinnest bar.
    const int y = static_cast<int>(kWaveMaxHeight / 2.0f);
    // waveform_bar returns premultiplied colour but the image stores straight colour, so the
    // expected value is converted before packing.
    EXPECT_EQ((*image)[static_cast<std::size_t>(y * kWaveImageWidth + x)],
              packed(unpremultiply(bar.colour)))
        << "bar " << j;
  }
}

TEST(WaveImage, NothingForAnEmptyWaveformOrAFadedRowAndNoImageForRoundedBars) {
  auto image = std::make_unique<WaveImage>();
  // Starting from non-zero pixels proves that the call clears the image itself.
  image->fill(1);
  // True means the image can be used, even when it is blank. False is kept for waveforms that the
  // image cannot represent.
  EXPECT_TRUE(rasterise_waveform({}, 1.0f, *image));
  EXPECT_EQ(std::count(image->begin(), image->end(), 0u), kWaveImageWidth * kWaveImageHeight);
  image->fill(1);
  // The bars have height here, but a fade of 0 leaves them with no opacity, so the pixels must be
  // 0 as well.
  EXPECT_TRUE(rasterise_waveform(std::vector<float>(150, 0.5f), 0.0f, *image));
  EXPECT_EQ(std::count(image->begin(), image->end(), 0u), kWaveImageWidth * kWaveImageHeight);
  // 50 bars are 4 points apart with rounded corners: left to the painter.
  EXPECT_FALSE(rasterise_waveform(std::vector<float>(50, 0.5f), 1.0f, *image));
}

}  // namespace
}  // namespace corvella::ui
