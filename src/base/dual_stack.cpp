/*
 * Binds the IPv6 wildcard address with IPv4 accepted on the same socket, and falls back to a plain
 * IPv4 socket if any step of that fails. The helpers pass a BoundSocket along by move, so a failed
 * step closes the descriptor on return.
 */
#include "base/dual_stack.h"

#include <cerrno>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvella {

namespace {

// Call this straight after the failing call: errno is copied into the result before the caller's
// locals are destroyed, so closing the socket cannot change the reported error.
BoundSocket failed() { return {UniqueFd{}, errno}; }

// The socket, with SO_REUSEADDR for a listener (see the header), or the errno of its failure.
BoundSocket open_socket(int family, int type) {
  UniqueFd socket(::socket(family, type | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return failed();
  if (type == SOCK_STREAM) {
    const int one = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
      return failed();
    }
  }
  return {std::move(socket), 0};
}

template <typename Address>
BoundSocket bind_to(BoundSocket opened, const Address& address) {
  if (::bind(opened.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
      0) {
    return failed();
  }
  return opened;
}

BoundSocket bind_ipv6_taking_ipv4(int type, std::uint16_t port) {
  BoundSocket opened = open_socket(AF_INET6, type);
  if (!opened.socket.valid()) return opened;
  // Systems may default to IPv6 only (net.ipv6.bindv6only): the socket says otherwise.
  const int v6_only = 0;
  // This has to come before bind(), because the option cannot be changed on a bound socket.
  if (::setsockopt(opened.socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) !=
      0) {
    return failed();
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  address.sin6_port = htons(port);
  return bind_to(std::move(opened), address);
}

BoundSocket bind_ipv4(int type, std::uint16_t port) {
  BoundSocket opened = open_socket(AF_INET, type);
  if (!opened.socket.valid()) return opened;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  return bind_to(std::move(opened), address);
}

}  // namespace

BoundSocket bind_dual_stack(int type, std::uint16_t port) {
  BoundSocket bound = bind_ipv6_taking_ipv4(type, port);
  if (!bound.socket.valid()) {
    // Any IPv6 failure leads here, even a port already in use, and its errno is replaced by the
    // outcome of this attempt.
    bound = bind_ipv4(type, port);
  }
  return bound;
}

}  // namespace corvella
