// QR codes of the page's address: as a module matrix for the window and as block characters
// for a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvella {

struct QrCode {
  int size = 0;                     // modules per side, without a quiet zone
  std::vector<std::uint8_t> dark;   // size * size entries, row by row; 1 = dark module

  bool is_dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size && dark[y * size + x] != 0;
  }
};

// Encodes `text` as bytes with medium error correction; none when it does not fit a QR code.
std::optional<QrCode> make_qr_code(std::string_view text);

// Lines of Unicode half blocks, two module rows per line, with a two-module quiet zone.
// Light modules are drawn (terminals are usually dark), so each line ends with a line feed.
std::string qr_code_text(const QrCode& code);

}  // namespace corvella
