// A socket bound to a port on every address of the machine, IPv6 and IPv4 alike.
#pragma once

#include <cstdint>

#include "base/unique_fd.h"

namespace corvella {

struct BoundSocket {
  UniqueFd socket;  // invalid on failure
  int error = 0;    // then the errno of the last attempt (the IPv4 one)
};

// A close-on-exec socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to `port` on all
// addresses: one IPv6 socket that also takes IPv4 (as mapped addresses) where the system
// allows it, else IPv4 alone. A stream socket may take a port that connections of an earlier
// listener still hold while they wait out their close (SO_REUSEADDR); a datagram socket never
// shares its port. Port 0 lets the system pick a free one.
BoundSocket bind_dual_stack(int type, std::uint16_t port);

}  // namespace corvella
