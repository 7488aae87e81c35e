// Where a packet came from (a datagram's source as recvfrom reports it, or a browser phone's
// TCP address and connection), and its text in our lines.
#pragma once

#include <cstdint>
#include <string>

#include <sys/socket.h>

namespace corvella {

struct SourceAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // The browser connection that carried the packet, whose acks go back over it; 0 for a
  // datagram, whose acks go to `storage`.
  std::uint64_t connection = 0;
};

// The IP address without port: IPv4 and IPv4-mapped IPv6 in dotted decimal, other IPv6 in the
// compressed form; empty for other families.
std::string source_address_text(const SourceAddress& source);

}  // namespace corvella
