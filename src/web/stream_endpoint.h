// The WebSocket side of the server: which upgrades may become streams, a slot for each stream,
// its messages handed on (binary ones as packets, text ones as the phone's name), and acks from
// the receive path passed to the stream they belong to. Server's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <sys/socket.h>

#include "web_connection.h"

namespace corvella {

class StreamEndpoint {
 public:
  enum class Admission { stream, not_found, foreign_origin, full };

  StreamEndpoint(const WebServer::Setup& setup, WebCounters& counters);

  // Whether an upgrade request may become a stream: the stream path, an Origin that is ours
  // (or none), and a free slot. Refusals are counted.
  Admission admits(std::string_view target, std::optional<std::string_view> origin,
                   std::string_view host);

  // A new stream from `address`: its slot, or none when every slot is taken (counted).
  std::optional<std::size_t> on_established(WebConnection* connection,
                                            const sockaddr_storage& address,
                                            socklen_t address_length);
  void on_message(std::size_t slot, std::span<const std::uint8_t> bytes, bool text);
  void on_closed(std::size_t slot);

  // Hands `ack` to the stream of that connection id; nothing happens when it has closed.
  void deliver_ack(std::uint64_t connection, const WebAck& ack);

 private:
  // One stream's place in the table: the connection it serves (its id, unique for the life of
  // the server, is `peer.connection`).
  struct Slot {
    WebConnection* connection = nullptr;  // null while the slot is free
    WebPeer peer;
  };

  std::size_t streams() const;
  void on_text(std::string_view text, const WebPeer& peer);

  const WebServer::Setup& setup_;
  WebCounters& counters_;
  std::array<Slot, kMaxWebConnections> slots_;
  std::uint64_t next_connection_ = 1;
};

}  // namespace corvella
