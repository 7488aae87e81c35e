#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/toolkit_text.h"

namespace corvella::ui {
namespace {

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto c = next_code_point(text, at);
    out.push_back(c ? *c : 0xFFFFFFFF);
  }
  return out;
}

TEST(ToolkitText, CharactersBeyond16BitsTravelAsStandInsAndComeBackExactly) {
  ToolkitText text;
  // Emoji, a rare CJK ideograph beyond 16 bits, and a real Yi syllable (the stand-ins' range).
  const std::string real = "Mic \U0001F3A4 \U00020BB7 \uA001 \U0001F3A4 \u00eb";
  std::string shown;
  ASSERT_TRUE(text.to_toolkit(real, shown));
  for (char32_t c : code_points(shown)) EXPECT_LE(c, 0xFFFFu);
  // One stand-in per distinct character, the same one each time it appears.
  EXPECT_EQ(text.stood_in(), (std::vector<char32_t>{0x1F3A4, 0x20BB7, 0xA001}));
  const auto shown_points = code_points(shown);
  EXPECT_EQ(shown_points[4], shown_points[10]);
  std::string back;
  text.from_toolkit(shown, back);
  EXPECT_EQ(back, real);

  // An edit in the toolkit (a character typed between) comes back with the real characters.
  const auto mic = text.to_toolkit(char32_t{0x1F3A4});
  ASSERT_TRUE(mic);
  std::string edited = "K";
  append_utf8(edited, *mic);
  text.from_toolkit(edited, back);
  EXPECT_EQ(back, "K\U0001F3A4");
}

TEST(ToolkitText, RefusesToHandOverWhatItCouldNotGiveBack) {
  ToolkitText text;
  std::string shown;
  EXPECT_FALSE(text.to_toolkit("bad \xC0\xAF name", shown));
  // Every stand-in used: one more such character has none, and its text cannot be edited.
  const std::size_t slots = ToolkitText::kLastStandIn - ToolkitText::kFirstStandIn + 1;
  for (std::size_t i = 0; i < slots; ++i) {
    ASSERT_TRUE(text.to_toolkit(static_cast<char32_t>(0x1F000 + i)));
  }
  EXPECT_FALSE(text.to_toolkit(char32_t{0x10FFFD}));
  EXPECT_FALSE(text.to_toolkit("\U0010FFFD", shown));
  EXPECT_TRUE(text.to_toolkit("plain text, \U0001F000 known", shown));
  // Malformed bytes coming back from the toolkit are kept byte for byte.
  std::string back;
  text.from_toolkit("a\xFF" "b", back);
  EXPECT_EQ(back, "a\xFF" "b");
}

TEST(VisualOrder, RightToLeftTextIsReorderedAndArabicJoined) {
  VisualOrder order;
  std::string out = "untouched";
  EXPECT_FALSE(order.apply("Zo\u00eb \u0416\u0430\u043d\u043d\u0430 \u6b4c\u624b", out));
  EXPECT_EQ(out, "untouched");
  // Hebrew: letters in reverse, as they are seen from left to right.
  ASSERT_TRUE(order.apply("\u05e9\u05d9\u05e8\u05d4", out));
  EXPECT_EQ(out, "\u05d4\u05e8\u05d9\u05e9");
  // Arabic: reversed and in joined presentation forms (final, medial, initial), no longer the
  // isolated letters of the logical text.
  ASSERT_TRUE(order.apply("\u0628\u0628\u0628", out));
  EXPECT_EQ(code_points(out), (std::vector<char32_t>{0xFE90, 0xFE92, 0xFE91}));
  // A left-to-right name with a Hebrew word keeps its Latin part in front.
  ASSERT_TRUE(order.apply("Mic \u05e9\u05d9\u05e8\u05d4", out));
  EXPECT_EQ(out, "Mic \u05d4\u05e8\u05d9\u05e9");
}

}  // namespace
}  // namespace corvella::ui
