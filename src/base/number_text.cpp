/*
 * Formats a float as the shortest decimal text that parses back to the same value.
 */
#include "base/number_text.h"

#include <charconv>

namespace corvella {

std::string shortest_text(float value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace corvella
