#include "ui/toolkit_text.h"

#include <fribidi.h>

namespace corvella::ui {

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
