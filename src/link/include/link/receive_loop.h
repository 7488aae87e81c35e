// The receive loop: datagrams from the stream socket, each stamped with the program clock and
// handed to whatever turns it into samples.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/unique_fd.h"
#include "link/source_address.h"
#include "link/stream_packet.h"

namespace corvella {

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // One received datagram, with the program-clock readings taken when it arrived.
  virtual void handle_datagram(std::span<const std::uint8_t> datagram,
                               const SourceAddress& source, double now_s,
                               std::uint64_t now_ms) = 0;
};

// The most datagrams taken from the socket with one system call.
inline constexpr std::size_t kReceiveBatch = 32;

// Takes datagrams from the socket in batches: one blocking wait for the first, then whatever
// else is already queued, up to kReceiveBatch, in the same call. Each datagram is then handed
// over on its own, in arrival order, exactly as if it had been received alone. The buffers are
// allocated once, on construction.
class BatchReceiver {
 public:
  BatchReceiver();
  BatchReceiver(const BatchReceiver&) = delete;
  BatchReceiver& operator=(const BatchReceiver&) = delete;

  // Waits for datagrams on `socket` and hands every IPv4 or IPv6 one to `sink`. Returns how
  // many were received (0 after a receive error, which is otherwise ignored).
  std::size_t receive(const UniqueFd& socket, DatagramSink& sink);

 private:
  std::vector<std::uint8_t> buffers_;  // kReceiveBatch datagrams of kMaxDatagramSize
  std::array<SourceAddress, kReceiveBatch> sources_{};
  std::array<iovec, kReceiveBatch> vectors_{};
  std::array<mmsghdr, kReceiveBatch> messages_{};
};

// Blocks on `socket` for the life of the process, handing every IPv4 or IPv6 datagram to
// `sink`. The receive buffers are allocated once, before the first datagram.
[[noreturn]] void run_receive_loop(const UniqueFd& socket, DatagramSink& sink);

// Sends an acknowledgement to a datagram's source. A failed send is not retried: phones only
// use acks as a liveness hint.
void send_ack(const UniqueFd& socket, std::span<const std::uint8_t, kAckSize> ack,
              const SourceAddress& to);

}  // namespace corvella
