// The UDP socket on which phones stream their voice.
#pragma once

#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace corvella {

struct OpenedSocket {
  UniqueFd socket;    // invalid on failure
  std::string error;  // the system error text of the IPv4 attempt otherwise
};

// A blocking, close-on-exec datagram socket bound to `port` on all addresses: IPv6 dual-stack
// when the system allows it, else IPv4 only.
OpenedSocket open_stream_socket(std::uint16_t port);

}  // namespace corvella
