#include "link/stream_socket.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/system_error.h"

namespace corvella {

namespace {

// Returns an invalid descriptor when any step fails; the caller falls back to IPv4.
UniqueFd bind_dual_stack(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!socket.valid()) {
    return {};
  }
  const int v6_only = 0;
  if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) != 0) {
    return {};
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {};
  }
  return socket;
}

OpenedSocket bind_ipv4(std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (!socket.valid()) {
    return {UniqueFd{}, system_error_text(errno)};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return {UniqueFd{}, system_error_text(errno)};
  }
  return {std::move(socket), {}};
}

}  // namespace

OpenedSocket open_stream_socket(std::uint16_t port) {
  if (UniqueFd socket = bind_dual_stack(port); socket.valid()) {
    return {std::move(socket), {}};
  }
  return bind_ipv4(port);
}

}  // namespace corvella
