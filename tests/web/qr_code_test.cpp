/*
 * Checks the QR matrix by its fixed landmarks and the terminal drawing by decoding it back into
 * characters. Each character is compared with the two modules it stands for, so the drawing is
 * tested against the matrix and not against a stored picture.
 */
#include "web/qr_code.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvella {
namespace {

// The 7 x 7 finder pattern: dark ring, light ring, dark 3 x 3 centre.
bool finder_at(const QrCode& code, int left, int top) {
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 7; ++x) {
      // Distance to the nearest edge of the pattern: 0 is the outer ring, 1 the light ring, 2 and
      // 3 the centre. For (1, 4) it is min(1, 2) = 1, so that module must be light.
      const int ring = std::min(std::min(x, y), std::min(6 - x, 6 - y));
      if (code.is_dark(left + x, top + y) != (ring != 1)) {
        return false;
      }
    }
  }
  return true;
}

std::vector<std::u32string> lines_of(const std::string& text) {
  std::vector<std::u32string> lines(1);
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    // The shift leaves just the payload bits of the lead byte. For e2 96 88 the mask is 0x0f,
    // giving 2, then 0x96, then 0x2588, the full block.
    char32_t c = lead < 0x80 ? lead : lead & (0xff >> (length + 1));
    for (int k = 1; k < length; ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    i += length;
    if (c == U'\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  return lines;
}

TEST(QrCode, AnAddressBecomesAScannableMatrix) {
  const auto code = make_qr_code("https://192.168.100.200:50506/");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size, 29);  // version 3 at medium error correction
  EXPECT_TRUE(finder_at(*code, 0, 0));
  EXPECT_TRUE(finder_at(*code, code->size - 7, 0));
  EXPECT_TRUE(finder_at(*code, 0, code->size - 7));
  // The corner without a finder is what tells a scanner the orientation.
  EXPECT_FALSE(finder_at(*code, code->size - 7, code->size - 7));
  EXPECT_FALSE(code->is_dark(-1, 0));
  EXPECT_FALSE(code->is_dark(0, code->size));
  EXPECT_FALSE(make_qr_code(std::string(5000, 'x')));
}

TEST(QrCode, TerminalTextDrawsTwoRowsPerLineWithAQuietZone) {
  const auto code = make_qr_code("https://10.0.0.1:50506/");
  ASSERT_TRUE(code);
  const auto lines = lines_of(qr_code_text(*code));
  const std::size_t side = static_cast<std::size_t>(code->size) + 4;
  ASSERT_EQ(lines.size(), (side + 1) / 2 + 1);  // the text ends with a line feed
  EXPECT_TRUE(lines.back().empty());
  for (std::size_t row = 0; row + 1 < lines.size(); ++row) {
    ASSERT_EQ(lines[row].size(), side) << row;
    for (std::size_t column = 0; column < side; ++column) {
      const int x = static_cast<int>(column) - 2;
      const int y = 2 * static_cast<int>(row) - 2;
      const bool top_light = !code->is_dark(x, y);
      // The side is odd, so the last line has only one module row. With size 25, row 14 covers y =
      // 26 and 27; 27 lies beyond the margin and must stay blank, giving the upper half block.
      const bool bottom_light = y + 1 < code->size + 2 && !code->is_dark(x, y + 1);
      const char32_t expected = top_light ? (bottom_light ? U'█' : U'▀')
                                          : (bottom_light ? U'▄' : U' ');
      EXPECT_EQ(lines[row][column], expected) << row << "," << column;
    }
  }
  // The quiet zone is light all round: the first line is two light module rows.
  EXPECT_EQ(lines.front(), std::u32string(side, U'█'));
}

}  // namespace
}  // namespace corvella
