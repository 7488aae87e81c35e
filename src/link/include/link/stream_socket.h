// The UDP socket on which phones stream their voice.
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace corvella {

// The receive buffer asked for (the kernel books twice this): some three thousand 10 ms packets
// at the kernel's cost per datagram, where the usual system default (208 KiB) holds under two
// hundred.
inline constexpr int kStreamReceiveBufferBytes = 4 << 20;

struct OpenedSocket {
  UniqueFd socket;    // invalid on failure
  std::string error;  // the system error text of the IPv4 attempt otherwise
};

// A blocking, close-on-exec datagram socket bound to `port` on all addresses: IPv6 dual-stack
// when the system allows it, else IPv4 only. Its receive buffer is enlarged to
// kStreamReceiveBufferBytes, or as far toward it as the system allows.
OpenedSocket open_stream_socket(std::uint16_t port);

}  // namespace corvella
