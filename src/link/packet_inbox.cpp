#include "link/packet_inbox.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include "link/stream_packet.h"

namespace corvella {

namespace {

// Room for about a second of sixteen browser phones before packets are dropped.
constexpr int kQueueBytes = 4 << 20;

}  // namespace

std::optional<PacketInbox> PacketInbox::open() {
  int ends[2];
  // Packet sockets keep each packet whole; the pair is private to this process.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
    return std::nullopt;
  }
  UniqueFd send_end(ends[0]);
  UniqueFd receive_end(ends[1]);
  // The system may grant less; the queue is then shorter, nothing else changes.
  ::setsockopt(send_end.get(), SOL_SOCKET, SO_SNDBUF, &kQueueBytes, sizeof kQueueBytes);
  return PacketInbox(std::move(send_end), std::move(receive_end));
}

bool PacketInbox::post(std::span<const std::uint8_t> packet, const SourceAddress& source) const {
  if (packet.size() > kMaxDatagramSize) {
    return false;
  }
  iovec parts[2] = {
      {const_cast<SourceAddress*>(&source), sizeof source},
      {const_cast<std::uint8_t*>(packet.data()), packet.size()},
  };
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  return ::sendmsg(send_end_.get(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) ==
         static_cast<ssize_t>(sizeof source + packet.size());
}

std::optional<std::size_t> PacketInbox::take(std::span<std::uint8_t> buffer,
                                             SourceAddress& source) const {
  iovec parts[2] = {{&source, sizeof source}, {buffer.data(), buffer.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const ssize_t received = ::recvmsg(receive_end_.get(), &message, MSG_DONTWAIT);
  if (received < static_cast<ssize_t>(sizeof source) || (message.msg_flags & MSG_TRUNC) != 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(received) - sizeof source;
}

}  // namespace corvella
