/*
 * Checks the UTF-8 decoder, validator and encoder against one another. Valid sequences at the
 * bounds of each length are decoded, validated and encoded back to the same bytes. Malformed ones
 * must be refused by decoder and validator alike, with the read position moved on by one byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace corvella {
namespace {

// Lies above 0x10FFFF, the last code point, so no decoded character can be mistaken for it.
constexpr char32_t kBroken = 0xFFFFFFFF;

// Every unit of `text` as next_code_point meets it, kBroken for a malformed one.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    // The loop ends only because `at` moves on for a malformed unit as well.
    const auto c = next_code_point(text, at);
    out.push_back(c ? *c : kBroken);
  }
  return out;
}

TEST(Utf8, DecodesEveryLengthAtItsBounds) {
  // The zero byte needs an explicit length, as a view made from a plain literal would end before
  // it.
  const struct {
    std::string_view bytes;
    char32_t value;
  } cases[] = {
      {std::string_view("\0", 1), 0x00}, {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},                {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},           {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},          {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},     {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    // Converted to a number because C++20 streams do not accept char32_t.
    const auto hex = static_cast<unsigned>(c.value);
    std::size_t at = 0;
    EXPECT_EQ(next_code_point(c.bytes, at).value_or(kBroken), c.value) << std::hex << hex;
    EXPECT_EQ(at, c.bytes.size()) << std::hex << hex;
    EXPECT_TRUE(is_valid_utf8(c.bytes)) << std::hex << hex;
    std::string encoded;
    append_utf8(encoded, c.value);
    EXPECT_EQ(encoded, c.bytes) << std::hex << hex;
  }
  EXPECT_EQ(code_points("A\u00eb\u20ac\U0001F3A4"),
            (std::vector<char32_t>{0x41, 0xEB, 0x20AC, 0x1F3A4}));
}

TEST(Utf8, RefusesWhatIsNotUtf8AndMovesOnByOneByte) {
  const struct {
    const char* bytes;
    const char* why;
  } malformed[] = {
      {"\xC0\xAF", "overlong two bytes (C0)"},
      {"\xC1\xBF", "overlong two bytes (C1)"},
      {"\xE0\x9F\xBF", "overlong three bytes"},
      {"\xF0\x8F\xBF\xBF", "overlong four bytes"},
      {"\xED\xA0\x80", "first surrogate"},
      {"\xED\xBF\xBF", "last surrogate"},
      {"\xF4\x90\x80\x80", "beyond U+10FFFF"},
      {"\xF5\x80\x80\x80", "lead byte beyond U+10FFFF"},
      {"\xF0\x9F\x8E", "cut short"},
      {"\xC3", "lead byte alone"},
      {"\x80", "lone continuation"},
      {"\xE2\x28\xA1", "continuation replaced by ASCII"},
      {"\xFF", "no such lead byte"},
  };
  for (const auto& c : malformed) {
    std::size_t at = 0;
    EXPECT_FALSE(next_code_point(c.bytes, at)) << c.why;
    // Even F0 9F 8E, three bytes of a character cut short, is passed one byte at a time.
    EXPECT_EQ(at, 1u) << c.why;
    EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.why;
    // Valid text on both sides must not hide the broken bytes in the middle.
    EXPECT_FALSE(is_valid_utf8(std::string("ok ") + c.bytes + " ok")) << c.why;
  }
  // After a broken byte, reading goes on with the very next one.
  EXPECT_EQ(code_points("a\x80" "b\xE2\x28\xA1"),
            (std::vector<char32_t>{'a', kBroken, 'b', kBroken, '(', kBroken}));
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace corvella
