/*
 * Signals between threads through an eventfd: raise() adds one to its counter, which makes the
 * descriptor readable, and wait() polls for that and then clears it.
 */
#include "base/wake_event.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace corvella {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!fd_.valid()) error_ = errno;
}

void WakeEvent::raise() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

void WakeEvent::clear() {
  std::uint64_t count = 0;
  // One read returns the whole count and zeroes it, so three raisings need one clear.
  [[maybe_unused]] const ssize_t got = ::read(fd_.get(), &count, sizeof count);
}

bool WakeEvent::wait(int timeout_ms) {
  pollfd event{fd_.get(), POLLIN, 0};
  if (::poll(&event, 1, timeout_ms) <= 0) return false;
  clear();
  return true;
}

}  // namespace corvella
