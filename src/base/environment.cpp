/*
 * Copies the value into an owned string; a variable set but empty yields an empty string.
 */
#include "base/environment.h"

#include <cstdlib>

namespace corvella {

std::optional<std::string> process_environment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace corvella
