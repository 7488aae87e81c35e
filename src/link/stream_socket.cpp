#include "link/stream_socket.h"

#include <sys/socket.h>

#include "base/dual_stack.h"
#include "base/system_error.h"

namespace corvella {

namespace {

// Gives the socket room for bursts: a phone's packets that arrive while the receiver thread is
// descheduled wait in this buffer instead of being dropped by the kernel. Beyond the system's
// ceiling for ordinary processes (net.core.rmem_max) only a privileged process may go; anyone
// else gets the ceiling, and a refusal leaves the system default in place.
void enlarge_receive_buffer(const UniqueFd& socket) {
  const int bytes = kStreamReceiveBufferBytes;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0) {
    return;
  }
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace

OpenedSocket open_stream_socket(std::uint16_t port) {
  BoundSocket bound = bind_dual_stack(SOCK_DGRAM, port);
  if (!bound.socket.valid()) {
    return {UniqueFd{}, system_error_text(bound.error)};
  }
  enlarge_receive_buffer(bound.socket);
  return {std::move(bound.socket), {}};
}

}  // namespace corvella
