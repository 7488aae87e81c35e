// Datagram sources as recvfrom would report them, for the receive-path tests.
#pragma once

#include <cstdint>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "link/source_address.h"

namespace corvella::testing {

// The text must be a numeric address, since inet_pton looks up no names.
inline SourceAddress ipv4(const char* text, std::uint16_t port = 40000) {
  SourceAddress source;
  auto& address = reinterpret_cast<sockaddr_in&>(source.storage);
  address.sin_family = AF_INET;
  // Socket addresses carry the port in network byte order, so 40000 is converted here.
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, text, &address.sin_addr);
  source.length = sizeof address;
  return source;
}

inline SourceAddress ipv6(const char* text, std::uint16_t port = 40000) {
  SourceAddress source;
  auto& address = reinterpret_cast<sockaddr_in6&>(source.storage);
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  ::inet_pton(AF_INET6, text, &address.sin6_addr);
  // The length is that of the IPv6 structure, not of the larger storage it is written into.
  source.length = sizeof address;
  return source;
}

}  // namespace corvella::testing
