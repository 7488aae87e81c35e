/*
 * Feeds one sink from a datagram socket and, when one is given, an in-process packet inbox, all on
 * the calling thread in a loop with no exit. Each packet lands in one reused buffer, gets both
 * clock readings and goes to the sink before the next is read, so the sink's view of the bytes
 * holds only during that call. Without an inbox the loop blocks in the receive itself; with one it
 * sleeps in poll and serves both sources in turns.
 */
#include "link/receive_loop.h"

#include <optional>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "base/program_clock.h"

namespace corvella {

namespace {

// Packets taken from one source before the other gets its turn.
constexpr int kTurn = 32;

// One datagram from `socket` into `buffer`, or none (an error, or nothing waiting when
// `flags` say not to wait).
std::optional<std::size_t> receive_datagram(const UniqueFd& socket, std::span<std::uint8_t> buffer,
                                            SourceAddress& source, int flags) {
  source = SourceAddress{};
  // The length goes in as the room for the address and comes back as its real size, so it must be
  // reset before every receive.
  source.length = sizeof source.storage;
  const ssize_t received = ::recvfrom(socket.get(), buffer.data(), buffer.size(), flags,
                                      reinterpret_cast<sockaddr*>(&source.storage),
                                      &source.length);
  if (received < 0) {
    return std::nullopt;
  }
  // A sender of another family counts as no datagram, which also ends the socket's turn in the
  // polling loop.
  if (source.storage.ss_family != AF_INET && source.storage.ss_family != AF_INET6) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(received);
}

void hand_on(DatagramSink& sink, std::span<const std::uint8_t> packet,
             const SourceAddress& source) {
  const double now_s = program_clock::now_s();
  const std::uint64_t now_ms = program_clock::now_ms();
  sink.handle_datagram(packet, source, now_s, now_ms);
}

}  // namespace

void run_receive_loop(const UniqueFd& socket, DatagramSink& sink, const PacketInbox* inbox) {
  // As large as the biggest packet post() accepts, so take() finds no posted packet cut short.
  std::vector<std::uint8_t> buffer(kMaxDatagramSize);
  SourceAddress source;
  if (inbox == nullptr) {
    for (;;) {
      if (const auto size = receive_datagram(socket, buffer, source, 0)) {
        hand_on(sink, std::span<const std::uint8_t>(buffer.data(), *size), source);
      }
    }
  }
  pollfd waits[2] = {{socket.get(), POLLIN, 0}, {inbox->wait_descriptor(), POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0) {
      continue;
    }
    if (waits[0].revents != 0) {
      // With 100 datagrams waiting, 32 are handed on, the inbox gets its turn, and the next poll
      // returns at once for the other 68.
      for (int i = 0; i < kTurn; ++i) {
        const auto size = receive_datagram(socket, buffer, source, MSG_DONTWAIT);
        if (!size) {
          break;
        }
        hand_on(sink, std::span<const std::uint8_t>(buffer.data(), *size), source);
      }
    }
    if (waits[1].revents != 0) {
      for (int i = 0; i < kTurn; ++i) {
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
