#include "link/receive_loop.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "link/stream_socket.h"

namespace corvella {
namespace {

struct Received {
  std::vector<std::uint8_t> bytes;
  std::uint16_t port;
  double now_s;
};

class RecordingSink final : public DatagramSink {
 public:
  void handle_datagram(std::span<const std::uint8_t> datagram, const SourceAddress& source,
                       double now_s, std::uint64_t) override {
    std::uint16_t port = 0;
    if (source.storage.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<const sockaddr_in6&>(source.storage).sin6_port);
    } else if (source.storage.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<const sockaddr_in&>(source.storage).sin_port);
    }
    received.push_back({{datagram.begin(), datagram.end()}, port, now_s});
  }
  std::vector<Received> received;
};

std::uint16_t local_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET6
             ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

UniqueFd loopback_sender(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return fd;
}

// Two senders take turns; the datagrams queue in the socket before the first receive, so they
// come out in batches, yet each is handed over alone: in order, whole, with its own source,
// whatever its size (empty, shorter than a header, the largest).
TEST(BatchReceiver, HandsOverEveryQueuedDatagramAloneAndInOrder) {
  OpenedSocket opened = open_stream_socket(0);
  ASSERT_TRUE(opened.socket.valid()) << opened.error;
  const std::uint16_t port = local_port(opened.socket.get());
  const UniqueFd senders[] = {loopback_sender(port), loopback_sender(port)};
  // A lost datagram fails the test instead of blocking it.
  const timeval timeout{2, 0};
  ::setsockopt(opened.socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::size_t sizes[] = {0, 3, 16, 20, 1936};
  constexpr std::size_t kLargest = 65507;  // the largest UDP payload over IPv4

  std::vector<Received> sent;
  const std::size_t count = 2 * kReceiveBatch + 5;
  for (std::size_t i = 0; i < count; ++i) {
    const UniqueFd& sender = senders[i % 2];
    std::vector<std::uint8_t> bytes(i + 1 == count ? kLargest : sizes[i % std::size(sizes)]);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(i + k);
    ASSERT_EQ(::send(sender.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    sent.push_back({bytes, local_port(sender.get()), 0.0});
  }

  BatchReceiver receiver;
  RecordingSink sink;
  std::vector<std::size_t> batches;
  while (sink.received.size() < sent.size()) {
    batches.push_back(receiver.receive(opened.socket, sink));
    ASSERT_GT(batches.back(), 0u);
  }
  EXPECT_EQ(batches.front(), kReceiveBatch);
  ASSERT_EQ(sink.received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sink.received[i].bytes, sent[i].bytes) << "datagram " << i;
    EXPECT_EQ(sink.received[i].port, sent[i].port) << "datagram " << i;
    if (i > 0) {
      EXPECT_GE(sink.received[i].now_s, sink.received[i - 1].now_s);
    }
  }
}

// Bursts need room in the kernel: the socket asks for a large receive buffer, forcing it past
// the system ceiling when privileged, and gets at least what an ordinary process may have.
TEST(StreamSocket, ReceiveBufferIsEnlarged) {
  OpenedSocket opened = open_stream_socket(0);
  ASSERT_TRUE(opened.socket.valid()) << opened.error;
  int bytes = 0;
  socklen_t length = sizeof bytes;
  ASSERT_EQ(::getsockopt(opened.socket.get(), SOL_SOCKET, SO_RCVBUF, &bytes, &length), 0);
  long ceiling = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> ceiling;
  ASSERT_GT(ceiling, 0);
  // The kernel reports twice the size asked for, its bookkeeping included.
  EXPECT_GE(bytes, 2 * std::min<long>(kStreamReceiveBufferBytes, ceiling));
  if (::geteuid() == 0 && ceiling < kStreamReceiveBufferBytes) {
    EXPECT_GE(bytes, 2 * kStreamReceiveBufferBytes) << "root may exceed the ceiling";
  }
}

}  // namespace
}  // namespace corvella
