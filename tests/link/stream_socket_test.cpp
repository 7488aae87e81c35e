/*
 * Opens a stream socket on a port the kernel picks, checks its options through system calls, then
 * opens a second one on the same port to see the failure reported.
 */
#include "link/stream_socket.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvella {
namespace {

std::uint16_t bound_port(int fd, int* family) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *family = address.ss_family;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

// Only binds (port 0 picks a free one); nothing is sent.
TEST(StreamSocket, DualStackCloseOnExecAndBusyPortIsReported) {
  OpenedSocket first = open_stream_socket(0);
  ASSERT_TRUE(first.socket.valid()) << first.error;
  int family = 0;
  const std::uint16_t port = bound_port(first.socket.get(), &family);
  EXPECT_NE(port, 0);
  EXPECT_NE(::fcntl(first.socket.get(), F_GETFD) & FD_CLOEXEC, 0);
  if (family == AF_INET6) {
    // Starts at 1 so that a getsockopt call that fills in nothing fails the check; the block is
    // skipped when the socket is plain IPv4.
    int v6_only = 1;
    socklen_t length = sizeof v6_only;
    ::getsockopt(first.socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, &length);
    EXPECT_EQ(v6_only, 0);
  }
  int type = 0;
  socklen_t type_length = sizeof type;
  ::getsockopt(first.socket.get(), SOL_SOCKET, SO_TYPE, &type, &type_length);
  EXPECT_EQ(type, SOCK_DGRAM);

  // The first socket is still open and holds the port, so this bind must fail. The expected text
  // contains 98, the Linux value of EADDRINUSE.
  const OpenedSocket second = open_stream_socket(port);
  EXPECT_FALSE(second.socket.valid());
  EXPECT_EQ(second.error, "Address already in use (os error 98)");
}

}  // namespace
}  // namespace corvella
