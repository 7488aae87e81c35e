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
#include "link/packet_inbox.h"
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

// Takes datagrams from the socket in batches: whatever is already queued, up to kReceiveBatch,
// in one call. Each datagram is then handed over on its own, in arrival order, exactly as if it
// had been received alone. The buffers are allocated once, on construction.
class BatchReceiver {
 public:
  enum class Wait { for_one, none };

  BatchReceiver();
  BatchReceiver(const BatchReceiver&) = delete;
  BatchReceiver& operator=(const BatchReceiver&) = delete;

  // Takes a batch from `socket` (waiting for its first datagram with Wait::for_one) and hands
  // every IPv4 or IPv6 datagram in it to `sink`. Returns how many were received (0 after a
  // receive error, which is otherwise ignored, or when nothing was waiting).
  std::size_t receive(const UniqueFd& socket, DatagramSink& sink, Wait wait = Wait::for_one);

 private:
  std::vector<std::uint8_t> buffers_;  // kReceiveBatch datagrams of kMaxDatagramSize
  std::array<SourceAddress, kReceiveBatch> sources_{};
  std::array<iovec, kReceiveBatch> vectors_{};
  std::array<mmsghdr, kReceiveBatch> messages_{};
};

// Blocks on `socket` (and on `inbox` when given) for the life of the process, handing every
// IPv4 or IPv6 datagram and every queued packet to `sink`, one at a time on this thread. The
// receive buffers are allocated once, before the first datagram.
[[noreturn]] void run_receive_loop(const UniqueFd& socket, DatagramSink& sink,
                                   const PacketInbox* inbox = nullptr);

// Sends an acknowledgement to a datagram's source. A failed send is not retried: phones only
// use acks as a liveness hint.
void send_ack(const UniqueFd& socket, std::span<const std::uint8_t, kAckSize> ack,
              const SourceAddress& to);

}  // namespace corvella
