// Stream packets that arrive some other way than the UDP socket (browser phones over a
// WebSocket), queued for the receive loop so that they take the same road as a datagram.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/unique_fd.h"
#include "link/source_address.h"

namespace corvella {

class PacketInbox {
 public:
  // A queue of its own in the kernel (a local packet socket pair), or none when the system
  // refuses one.
  static std::optional<PacketInbox> open();

  // Queues one packet with its source. Never blocks: false when the queue is full or the
  // packet is larger than a datagram; the packet is then dropped, as a full socket would.
  bool post(std::span<const std::uint8_t> packet, const SourceAddress& source) const;

  // For the receive loop: readable when a packet waits.
  int wait_descriptor() const { return receive_end_.get(); }
  // Takes the next packet into `buffer`; its size, or none when nothing was waiting.
  std::optional<std::size_t> take(std::span<std::uint8_t> buffer, SourceAddress& source) const;

 private:
  PacketInbox(UniqueFd send_end, UniqueFd receive_end)
      : send_end_(std::move(send_end)), receive_end_(std::move(receive_end)) {}

  UniqueFd send_end_;
  UniqueFd receive_end_;
};

}  // namespace corvella
