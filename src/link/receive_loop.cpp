#include "link/receive_loop.h"

#include "base/program_clock.h"

namespace corvella {

BatchReceiver::BatchReceiver() : buffers_(kReceiveBatch * kMaxDatagramSize) {
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    vectors_[i] = {buffers_.data() + i * kMaxDatagramSize, kMaxDatagramSize};
    messages_[i].msg_hdr.msg_iov = &vectors_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
    messages_[i].msg_hdr.msg_name = &sources_[i].storage;
  }
}

std::size_t BatchReceiver::receive(const UniqueFd& socket, DatagramSink& sink) {
  for (std::size_t i = 0; i < kReceiveBatch; ++i) {
    messages_[i].msg_hdr.msg_namelen = sizeof sources_[i].storage;
  }
  const int received =
      ::recvmmsg(socket.get(), messages_.data(), kReceiveBatch, MSG_WAITFORONE, nullptr);
  if (received <= 0) {
    return 0;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
    SourceAddress& source = sources_[i];
    source.length = messages_[i].msg_hdr.msg_namelen;
    if (source.storage.ss_family != AF_INET && source.storage.ss_family != AF_INET6) {
      continue;
    }
    // Each datagram is stamped when it is handed over, as it would be had it come alone.
    const double now_s = program_clock::now_s();
    const std::uint64_t now_ms = program_clock::now_ms();
    sink.handle_datagram(std::span<const std::uint8_t>(buffers_.data() + i * kMaxDatagramSize,
                                                       messages_[i].msg_len),
                         source, now_s, now_ms);
  }
  return static_cast<std::size_t>(received);
}

void run_receive_loop(const UniqueFd& socket, DatagramSink& sink) {
  BatchReceiver receiver;
  for (;;) {
    receiver.receive(socket, sink);
  }
}

void send_ack(const UniqueFd& socket, std::span<const std::uint8_t, kAckSize> ack,
              const SourceAddress& to) {
  ::sendto(socket.get(), ack.data(), ack.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&to.storage), to.length);
}

}  // namespace corvella
