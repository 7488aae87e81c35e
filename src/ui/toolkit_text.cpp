#include "ui/toolkit_text.h"

#include <fribidi.h>

namespace corvella::ui {

std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  ++at;
  if (lead < 0x80) return lead;
  std::size_t length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 1, c = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 2, c = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 3, c = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 0; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  at += length;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Hebrew, Arabic, Syriac, Thaana, N'Ko, Samaritan, Mandaic and their presentation forms, and the
// right-to-left blocks beyond 16 bits.
bool right_to_left_script(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10800 && c <= 0x10FFF) ||
         (c >= 0x1E800 && c <= 0x1EFFF);
}

}  // namespace

bool VisualOrder::apply(std::string_view logical, std::string& out) {
  logical_.clear();
  bool right_to_left = false;
  std::size_t at = 0;
  while (at < logical.size()) {
    const auto c = next_code_point(logical, at);
    if (!c) return false;  // malformed: shown as it is
    right_to_left |= right_to_left_script(*c);
    logical_.push_back(*c);
  }
  if (!right_to_left) return false;
  visual_.resize(logical_.size());
  // The paragraph direction follows the first strong character, as in a text field.
  FriBidiParType direction = FRIBIDI_PAR_ON;
  if (fribidi_log2vis(logical_.data(), static_cast<FriBidiStrIndex>(logical_.size()), &direction,
                      visual_.data(), nullptr, nullptr, nullptr) == 0) {
    return false;
  }
  out.clear();
  for (std::uint32_t c : visual_) {
    // Shaping leaves a zero-width mark where two letters became one ligature.
    if (c != 0xFEFF && c != 0x200B) append_utf8(out, c);
  }
  return true;
}

std::optional<char32_t> ToolkitText::to_toolkit(char32_t c) {
  if (!needs_stand_in(c)) return c;
  if (const auto found = stand_in_by_real_.find(c); found != stand_in_by_real_.end()) {
    return found->second;
  }
  const char32_t next = kFirstStandIn + static_cast<char32_t>(real_by_index_.size());
  if (next > kLastStandIn) return std::nullopt;
  stand_in_by_real_.emplace(c, next);
  real_by_index_.push_back(c);
  return next;
}

char32_t ToolkitText::from_toolkit(char32_t c) const {
  if (c < kFirstStandIn || c > kLastStandIn) return c;
  const std::size_t index = c - kFirstStandIn;
  // A stand-in never handed out cannot come back from the toolkit; keep it as it is.
  return index < real_by_index_.size() ? real_by_index_[index] : c;
}

bool ToolkitText::to_toolkit(std::string_view real, std::string& out) {
  out.clear();
  std::size_t at = 0;
  while (at < real.size()) {
    const auto c = next_code_point(real, at);
    if (!c) return false;
    const auto shown = to_toolkit(*c);
    if (!shown) return false;
    append_utf8(out, *shown);
  }
  return true;
}

void ToolkitText::from_toolkit(std::string_view shown, std::string& out) const {
  out.clear();
  std::size_t at = 0;
  while (at < shown.size()) {
    const std::size_t start = at;
    const auto c = next_code_point(shown, at);
    if (c) {
      append_utf8(out, from_toolkit(*c));
    } else {
      out.append(shown.substr(start, at - start));  // not ours to repair: kept byte for byte
    }
  }
}

}  // namespace corvella::ui
