/*
 * Copies libqrencode's symbol into a matrix of its own, and draws such a matrix as text.
 */
#include "web/qr_code.h"

#include <memory>

#include <qrencode.h>

namespace corvella {

namespace {

constexpr int kQuietZone = 2;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

std::optional<QrCode> make_qr_code(std::string_view text) {
  // The library reads up to a terminating NUL, which a string_view need not have.
  const std::string owned(text);
  // Version 0 lets the library choose the smallest symbol that fits.
  std::unique_ptr<QRcode, QrFree> encoded(
      QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_M));
  if (!encoded) {
    return std::nullopt;
  }
  QrCode code;
  code.size = encoded->width;
  code.dark.resize(static_cast<std::size_t>(code.size) * static_cast<std::size_t>(code.size));
  for (std::size_t i = 0; i < code.dark.size(); ++i) {
    code.dark[i] = encoded->data[i] & 1;  // bit 0: dark module
  }
  return code;
}

std::string qr_code_text(const QrCode& code) {
  // Indexed by (top light, bottom light).
  static constexpr const char* kCells[2][2] = {{" ", "▄"}, {"▀", "█"}};
  std::string text;
  // Coordinates start outside the matrix, where is_dark() is false, so the quiet zone is drawn
  // light.
  const int first = -kQuietZone;
  const int last = code.size + kQuietZone;  // one past the last row and column
  for (int y = first; y < last; y += 2) {
    for (int x = first; x < last; ++x) {
      const bool top_light = !code.is_dark(x, y);
      // An odd row count leaves the last line without a lower row: size 21 gives rows -2 to 22,
      // and at y = 22 the bottom half stays blank.
      const bool bottom_light = y + 1 < last ? !code.is_dark(x, y + 1) : false;
      text += kCells[top_light][bottom_light];
    }
    text += '\n';
  }
  return text;
}

}  // namespace corvella
