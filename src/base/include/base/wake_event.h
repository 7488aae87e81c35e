// A wake-up one thread waits for in poll() and any other thread raises: an eventfd counter.
// Raising it never blocks and never allocates, so the real-time worker may do it; raisings
// that come before the waiter looks merge into one wake-up.
#pragma once

#include "base/unique_fd.h"

namespace corvella {

class WakeEvent {
 public:
  // Non-blocking and closed on exec; check valid() before relying on it.
  WakeEvent();
  // Threads poll the descriptor in place: the object never moves.
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  bool valid() const { return fd_.valid(); }
  // Why the eventfd could not be made (an errno), 0 when valid.
  int error() const { return error_; }
  // For poll() beside other descriptors (POLLIN while raised).
  int fd() const { return fd_.get(); }

  // Any thread. A counter that is already full already means "wake up".
  void raise();
  // The waiting thread: lowers the event after poll() reported it.
  void clear();
  // The waiting thread: waits up to `timeout_ms` (negative: without limit) for the event and
  // lowers it. True when it was raised.
  bool wait(int timeout_ms);

 private:
  UniqueFd fd_;
  int error_ = 0;
};

}  // namespace corvella
