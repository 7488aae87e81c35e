/*
 * Both overloads pass their bytes to one loop that calls write() until none are left; an empty
 * buffer succeeds without a call.
 */
#include "base/write_all.h"

#include <cerrno>

#include <unistd.h>

namespace corvella {

namespace {

bool write_bytes(int fd, const void* data, std::size_t size) {
  const auto* next = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, next, size);
    if (written < 0 && errno == EINTR) continue;
    // A write of nothing sets no errno, so an older error must not be left to explain it.
    if (written == 0) errno = 0;
    if (written <= 0) return false;
    next += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  return write_bytes(fd, bytes.data(), bytes.size());
}

bool write_all(int fd, std::string_view bytes) {
  return write_bytes(fd, bytes.data(), bytes.size());
}

}  // namespace corvella
