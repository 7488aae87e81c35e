/*
 * Checks the last steps before samples reach a device buffer: converting one float to each output
 * format, spreading a stereo pair over the device's channels, and cutting a request into blocks.
 * write_frame() is tested with several sample types because its result combines the channel layout
 * with the conversions tested first.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "audio/render.h"

namespace corvella {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct ConversionCase {
  float s;
  std::int32_t s32;
  std::int16_t s16;
  std::uint16_t u16;
};

TEST(SampleConversion, IntegerFormatsTruncateAndSaturate) {
  // Full scale is 2^31 for s32 and 2^15 for s16, and u16 is the s16 value moved up by 0x8000. So
  // 0.5 gives 16384, and 16384 + 32768 is 0xc000. NaN must come out as silence, which for u16 is
  // the midpoint 0x8000 and not zero.
  const ConversionCase cases[] = {
      {0.0f, 0, 0, 0x8000},
      {-0.0f, 0, 0, 0x8000},
      {1.0f, 2147483647, 32767, 0xffff},
      {-1.0f, -2147483647 - 1, -32768, 0x0000},
      {0.5f, 1073741824, 16384, 0xc000},
      {-0.5f, -1073741824, -16384, 0x4000},
      {kInf, 2147483647, 32767, 0xffff},
      {-kInf, -2147483647 - 1, -32768, 0x0000},
      {kNaN, 0, 0, 0x8000},
      {-kNaN, 0, 0, 0x8000},
      {1e30f, 2147483647, 32767, 0xffff},
      {-1e30f, -2147483647 - 1, -32768, 0x0000},
      {3.5f, 2147483647, 32767, 0xffff},
      // Truncation toward zero, not rounding: 1.9 and -1.9 steps give 1 and -1.
      {1.9f / 32768.0f, 124518, 1, 0x8001},
      {-1.9f / 32768.0f, -124518, -1, 0x7fff},
      // The largest float below 1.0 still fits without saturation.
      {0.99999994f, 2147483520, 32767, 0xffff},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(to_s32(c.s), c.s32);
    EXPECT_EQ(to_s16(c.s), c.s16);
    EXPECT_EQ(to_u16(c.s), c.u16);
  }
}

TEST(SampleConversion, FloatPassesUnchangedAndUnclipped) {
  for (float s : {0.0f, 1.0f, -1.0f, 2.5f, -7.25f, kInf}) EXPECT_EQ(to_f32(s), s);
  // NaN compares unequal even to itself, so it cannot join the list above.
  EXPECT_TRUE(std::isnan(to_f32(kNaN)));
}

TEST(WriteFrame, MonoAveragesStereoCopiesWiderAddsSilence) {
  std::array<float, 1> mono{};
  // The mono sample is the mean of both sides: (0.25 - 0.75) / 2 is -0.25.
  write_frame(std::span<float>(mono), 0.25f, -0.75f);
  EXPECT_FLOAT_EQ(mono[0], -0.25f);

  std::array<std::int16_t, 2> stereo{};
  write_frame(std::span<std::int16_t>(stereo), 0.5f, -0.25f);
  EXPECT_EQ(stereo[0], 16384);
  EXPECT_EQ(stereo[1], -8192);

  std::array<std::uint16_t, 6> surround{};
  write_frame(std::span<std::uint16_t>(surround), 0.5f, -0.5f);
  EXPECT_EQ(surround[0], 0xc000);
  EXPECT_EQ(surround[1], 0x4000);
  for (std::size_t ch = 2; ch < surround.size(); ++ch) EXPECT_EQ(surround[ch], 0x8000) << ch;

  // Starting from ones proves that the extra channels are overwritten with silence and not merely
  // left alone.
  std::array<std::int32_t, 4> quad{1, 1, 1, 1};
  write_frame(std::span<std::int32_t>(quad), -1.0f, 1.0f);
  EXPECT_EQ(quad[0], std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(quad[1], std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(quad[2], 0);
  EXPECT_EQ(quad[3], 0);
}

TEST(ForEachBlock, SplitsARequestIntoBlocksOfAtMost256) {
  struct Case {
    std::size_t frames;
    std::vector<std::size_t> blocks;
  };
  // The last block takes the remainder, as in 1000 = 3 * 256 + 232. A request for no frames makes
  // no call at all.
  const Case cases[] = {
      {1000, {256, 256, 256, 232}},
      {256, {256}},
      {257, {256, 1}},
      {128, {128}},
      {0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> blocks;
    std::size_t expected_offset = 0;
    for_each_block(c.frames, kMaxBlockFrames, [&](std::size_t offset, std::size_t count) {
      // Each offset must equal the sum of the counts before it, so blocks neither overlap nor
      // leave gaps.
      EXPECT_EQ(offset, expected_offset);
      expected_offset += count;
      blocks.push_back(count);
    });
    EXPECT_EQ(blocks, c.blocks) << c.frames;
  }
}

}  // namespace
}  // namespace corvella
