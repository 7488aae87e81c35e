#include "base/system_error.h"

#include <cstring>
#include <string>

namespace corvella {

std::string system_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: returns either `buffer` or a static string; thread-safe unlike strerror.
  const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace corvella
