// The receive loop: datagrams from the stream socket, each stamped with the program clock and
// handed to whatever turns it into samples.
#pragma once

#include <cstdint>
#include <span>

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

// Blocks on `socket` (and on `inbox` when given) for the life of the process, handing every
// IPv4 or IPv6 datagram and every queued packet to `sink`, one at a time on this thread. The
// receive buffer is allocated once, before the first datagram.
[[noreturn]] void run_receive_loop(const UniqueFd& socket, DatagramSink& sink,
                                   const PacketInbox* inbox = nullptr);

// Sends an acknowledgement to a datagram's source. A failed send is not retried: phones only
// use acks as a liveness hint.
void send_ack(const UniqueFd& socket, std::span<const std::uint8_t, kAckSize> ack,
              const SourceAddress& to);

}  // namespace corvella
