#include "base/unique_fd.h"

#include <cerrno>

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

int UniqueFd::close() {
  const int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace corvella
