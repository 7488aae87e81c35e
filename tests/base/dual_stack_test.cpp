// Binding a port on every address: the socket's options, an IPv4 peer reaching it, a port in
// use, and a listener's port taken again while its old connections wait out their close.
#include <cerrno>
#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/dual_stack.h"
#include "base/unique_fd.h"

namespace corvella {
namespace {

const char* type_name(int type) { return type == SOCK_STREAM ? "stream" : "datagram"; }

int socket_option(const UniqueFd& socket, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(socket.get(), level, name, &value, &length), 0) << name;
  return value;
}

// The bound port, and the socket's family.
std::uint16_t local_port(const UniqueFd& socket, int* family) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  *family = address.ss_family;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

sockaddr_in ipv4_loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

bool readable_within(const UniqueFd& socket, int timeout_ms) {
  pollfd waiting{socket.get(), POLLIN, 0};
  return ::poll(&waiting, 1, timeout_ms) == 1;
}

BoundSocket bind_listening(std::uint16_t port) {
  BoundSocket bound = bind_dual_stack(SOCK_STREAM, port);
  if (bound.socket.valid()) {
    EXPECT_EQ(::listen(bound.socket.get(), 4), 0);
  }
  return bound;
}

TEST(DualStack, OneCloseOnExecSocketThatIPv4PeersReach) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type_name(type));
    const BoundSocket bound = bind_dual_stack(type, 0);
    ASSERT_TRUE(bound.socket.valid()) << bound.error;
    EXPECT_EQ(bound.error, 0);
    int family = 0;
    const std::uint16_t port = local_port(bound.socket, &family);
    EXPECT_NE(port, 0);
    EXPECT_NE(::fcntl(bound.socket.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(socket_option(bound.socket, SOL_SOCKET, SO_TYPE), type);
    // Only a listener may take a port over from connections that are closing.
    EXPECT_EQ(socket_option(bound.socket, SOL_SOCKET, SO_REUSEADDR) != 0, type == SOCK_STREAM);
    if (family == AF_INET6) {
      EXPECT_EQ(socket_option(bound.socket, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    } else {
      EXPECT_EQ(family, AF_INET) << "IPv4 alone where the system has no IPv6";
    }

    const UniqueFd peer(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(peer.valid());
    const sockaddr_in to = ipv4_loopback(port);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(::listen(bound.socket.get(), 1), 0);
      EXPECT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0)
          << errno;
    } else {
      ASSERT_EQ(::sendto(peer.get(), "hi", 2, 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to),
                2);
    }
    EXPECT_TRUE(readable_within(bound.socket, 5000)) << "waited 5 s for the IPv4 peer";
  }
}

TEST(DualStack, APortInUseGivesItsErrno) {
  for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
    SCOPED_TRACE(type_name(type));
    const BoundSocket first =
        type == SOCK_STREAM ? bind_listening(0) : bind_dual_stack(SOCK_DGRAM, 0);
    ASSERT_TRUE(first.socket.valid()) << first.error;
    int family = 0;
    const std::uint16_t port = local_port(first.socket, &family);
    const BoundSocket second = bind_dual_stack(type, port);
    EXPECT_FALSE(second.socket.valid());
    EXPECT_EQ(second.error, EADDRINUSE);
  }
  // A port another program holds on IPv4 alone is not free either.
  const UniqueFd ipv4(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in loopback = ipv4_loopback(0);
  ASSERT_EQ(::bind(ipv4.get(), reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(ipv4.get(), 1), 0);
  int family = 0;
  const BoundSocket taken = bind_dual_stack(SOCK_STREAM, local_port(ipv4, &family));
  EXPECT_FALSE(taken.socket.valid());
  EXPECT_EQ(taken.error, EADDRINUSE);
}

// A server that closed its connections first leaves them waiting out their close on its port
// for a minute; a new listener starts there at once all the same.
TEST(DualStack, AListenerTakesAPortItsClosedConnectionsStillHold) {
  BoundSocket listener = bind_listening(0);
  ASSERT_TRUE(listener.socket.valid()) << listener.error;
  int family = 0;
  const std::uint16_t port = local_port(listener.socket, &family);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = ipv4_loopback(port);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  UniqueFd accepted(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  ASSERT_EQ(accepted.close(), 0);  // the server closes first: its side waits out the close
  ASSERT_TRUE(readable_within(client, 5000)) << "waited 5 s for the server's close";
  char byte = 0;
  ASSERT_EQ(::read(client.get(), &byte, 1), 0);
  ASSERT_EQ(client.close(), 0);
  ASSERT_EQ(listener.socket.close(), 0);

  // The closed connection holds the port: a socket without the option cannot have it.
  const UniqueFd plain(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  const int plain_bind = ::bind(plain.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
  EXPECT_EQ(plain_bind == 0 ? 0 : errno, EADDRINUSE);

  const BoundSocket again = bind_listening(port);
  EXPECT_TRUE(again.socket.valid()) << again.error;
}

}  // namespace
}  // namespace corvella
