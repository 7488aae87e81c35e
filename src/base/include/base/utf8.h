// UTF-8, read strictly: no overlong forms, no surrogates, nothing beyond U+10FFFF. Names from the
// system and text typed into the window go through the same decoder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvella {

// Decodes the sequence at `text[at]` (`at` < text.size()) and moves `at` past it. Nothing for a
// malformed sequence (overlong, surrogate, beyond U+10FFFF, cut short, a stray continuation or
// lead byte), with `at` moved past its first byte only: a caller that goes on meets each broken
// byte as a unit of its own.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at);

// True when every sequence of `text` decodes.
bool is_valid_utf8(std::string_view text);

// Appends the encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace corvella
