// Text as the toolkit can hold it. The toolkit stores characters in 16 bits, so a character
// beyond U+FFFF (emoji, rare CJK) would become U+FFFD on its way in. Each such character is
// given a stand-in for as long as the window runs; texts go to the toolkit with stand-ins and
// come back with the real characters, so nothing typed is lost. The stand-ins are the Yi
// Syllables: the toolkit's text field refuses the Private Use Area, and a real Yi syllable
// simply travels under a stand-in of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The texts are UTF-8, read and written with next_code_point and append_utf8.
#include "base/utf8.h"

namespace corvella::ui {

// Right-to-left text (Hebrew, Arabic, …) as it is seen: the toolkit draws characters strictly
// left to right and joins no letters, so a text is reordered (Unicode bidirectional algorithm)
// and Arabic letters take their joined presentation forms before it is drawn. Texts are still
// edited in their logical order. Keeps its buffers from call to call.
class VisualOrder {
 public:
  // True when `logical` holds characters of right-to-left scripts: `out` is then its visual
  // form. False, leaving `out` alone, for text that reads left to right as it is.
  bool apply(std::string_view logical, std::string& out);

 private:
  std::vector<std::uint32_t> logical_;
  std::vector<std::uint32_t> visual_;
};

class ToolkitText {
 public:
  static constexpr char32_t kFirstStandIn = 0xA000;
  static constexpr char32_t kLastStandIn = 0xA48C;

  // Characters that travel as stand-ins: beyond the 16-bit range, or in the stand-ins' own range
  // (a real Yi syllable must not be read back as another character's stand-in).
  static bool needs_stand_in(char32_t c) {
    return c > 0xFFFF || (c >= kFirstStandIn && c <= kLastStandIn);
  }

  // The 16-bit character the toolkit gets for `c`: `c` itself, or its stand-in (assigned on
  // first sight). Nothing when the stand-ins are used up.
  std::optional<char32_t> to_toolkit(char32_t c);
  // The real character behind a toolkit character.
  char32_t from_toolkit(char32_t c) const;

  // Whole texts. `to_toolkit` fails (false, `out` unspecified) on malformed UTF-8 or when the
  // stand-ins are used up: such a text can be shown but must not be edited.
  bool to_toolkit(std::string_view real, std::string& out);
  void from_toolkit(std::string_view shown, std::string& out) const;

  // Real characters given a stand-in so far, in the order they were given one.
  const std::vector<char32_t>& stood_in() const { return real_by_index_; }

 private:
  std::unordered_map<char32_t, char32_t> stand_in_by_real_;
  std::vector<char32_t> real_by_index_;  // stand-in kFirstStandIn + i is real_by_index_[i]
};

}  // namespace corvella::ui
