#include "app/unique_fd.h"

#include <cstring>
#include <string>

#include <unistd.h>

namespace corvella {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // A close interrupted by a signal has still released the descriptor on Linux; retrying
    // could close a descriptor another thread has just been given.
    ::close(fd_);
  }
  fd_ = fd;
}

std::string system_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: returns either `buffer` or a static string; thread-safe unlike strerror.
  const char* description = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace corvella
