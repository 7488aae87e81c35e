// A datagram's source as recvfrom reports it, and its text in our lines.
#pragma once

#include <string>

#include <sys/socket.h>

namespace corvella {

struct SourceAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The IP address without port: IPv4 and IPv4-mapped IPv6 in dotted decimal, other IPv6 in the
// compressed form; empty for other families.
std::string source_address_text(const SourceAddress& source);

}  // namespace corvella
