#include "link/receive_loop.h"

#include <vector>

#include "base/program_clock.h"

namespace corvella {

void run_receive_loop(const UniqueFd& socket, DatagramSink& sink) {
  std::vector<std::uint8_t> buffer(kMaxDatagramSize);
  for (;;) {
    SourceAddress source;
    source.length = sizeof source.storage;
    const ssize_t received = ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&source.storage),
                                        &source.length);
    if (received < 0) {
      continue;
    }
    if (source.storage.ss_family != AF_INET && source.storage.ss_family != AF_INET6) {
      continue;
    }
    const double now_s = program_clock::now_s();
    const std::uint64_t now_ms = program_clock::now_ms();
    sink.handle_datagram(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(received)), source,
        now_s, now_ms);
  }
}

void send_ack(const UniqueFd& socket, std::span<const std::uint8_t, kAckSize> ack,
              const SourceAddress& to) {
  ::sendto(socket.get(), ack.data(), ack.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&to.storage), to.length);
}

}  // namespace corvella
