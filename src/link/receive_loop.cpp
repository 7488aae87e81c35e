#include "link/receive_loop.h"

#include <poll.h>

#include "base/program_clock.h"

namespace corvella {

namespace {

// Packets taken from the inbox before the socket gets its turn again (a socket turn is one
// batch).
constexpr int kInboxTurn = static_cast<int>(kReceiveBatch);

// Each packet is stamped when it is handed over, as it would be had it come alone.
void hand_on(DatagramSink& sink, std::span<const std::uint8_t> packet,
             const SourceAddress& source) {
  const double now_s = program_clock::now_s();
  const std::uint64_t now_ms = program_clock::now_ms();
  sink.handle_datagram(packet, source, now_s, now_ms);
}

}  // namespace

BatchReceiver::BatchReceiver() : buffers_(kReceiveBatch * kMaxDatagramSize) {
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    vectors_[i] = {buffers_.data() + i * kMaxDatagramSize, kMaxDatagramSize};
    messages_[i].msg_hdr.msg_iov = &vectors_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    messages_[i].msg_hdr.msg_name = &sources_[i].storage;
  }
}

std::size_t BatchReceiver::receive(const UniqueFd& socket, DatagramSink& sink, Wait wait) {
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    messages_[i].msg_hdr.msg_namelen = sizeof sources_[i].storage;
  }
  const int flags = wait == Wait::for_one ? MSG_WAITFORONE : MSG_DONTWAIT;
  const int received = ::recvmmsg(socket.get(), messages_.data(), kReceiveBatch, flags, nullptr);
  if (received <= 0) {
    return 0;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
    SourceAddress& source = sources_[i];
    source.length = messages_[i].msg_hdr.msg_namelen;
    if (source.storage.ss_family != AF_INET && source.storage.ss_family != AF_INET6) {
      continue;
    }
    hand_on(sink,
            std::span<const std::uint8_t>(buffers_.data() + i * kMaxDatagramSize,
                                          messages_[i].msg_len),
            source);
  }
  return static_cast<std::size_t>(received);
}

void run_receive_loop(const UniqueFd& socket, DatagramSink& sink, const PacketInbox* inbox) {
  BatchReceiver receiver;
  if (inbox == nullptr) {
    for (;;) {
      receiver.receive(socket, sink);
    }
  }
  std::vector<std::uint8_t> buffer(kMaxDatagramSize);
  SourceAddress source;
  pollfd waits[2] = {{socket.get(), POLLIN, 0}, {inbox->wait_descriptor(), POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      continue;
    }
    if (waits[0].revents != 0) {
      receiver.receive(socket, sink, BatchReceiver::Wait::none);
    }
    if (waits[1].revents != 0) {
      for (int i = 0; i < kInboxTurn; ++i) {
        const auto size = inbox->take(buffer, source);
        if (!size) {
          break;
        }
        hand_on(sink, std::span<const std::uint8_t>(buffer.data(), *size), source);
      }
    }
  }
}

void send_ack(const UniqueFd& socket, std::span<const std::uint8_t, kAckSize> ack,
              const SourceAddress& to) {
  ::sendto(socket.get(), ack.data(), ack.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&to.storage), to.length);
}

}  // namespace corvella
