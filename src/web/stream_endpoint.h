// The WebSocket side of the server: which browsers may stream, each stream's messages put
// together from their frames and handed on (binary ones as packets, text ones as the phone's
// name), and the acks written back. Runs on the server's thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <libwebsockets.h>

#include "session.h"
#include "web/web_server.h"

namespace corvella {

using WebAck = std::array<std::uint8_t, kWebAckBytes>;

class StreamEndpoint {
 public:
  // Reserves every slot's message buffer: no allocation per message afterwards.
  StreamEndpoint(const WebServer::Setup& setup, WebCounters& counters);

  // Whether an upgrade request may become a stream: the stream path, an Origin that is ours
  // (or none), and a free slot.
  bool admits(lws* wsi);

  // lws's return convention: 0 to go on, nonzero to close the connection.
  int on_established(lws* wsi, Session& session);
  int on_receive(lws* wsi, Session& session, const std::uint8_t* data, std::size_t length);
  int on_writeable(lws* wsi, Session& session);
  void on_closed(Session& session);

  // Writes `ack` to the stream of that connection when the socket next takes it; a newer ack
  // replaces one not yet written. Nothing happens when the connection has closed.
  void deliver_ack(std::uint64_t connection, const WebAck& ack);

 private:
  using Clock = std::chrono::steady_clock;

  // One stream's place in the table: the connection it serves (its id, unique for the life of
  // the server, is `peer.connection`), the message being put together and the ack waiting.
  struct Slot {
    lws* wsi = nullptr;  // null while the slot is free
    WebPeer peer;
    std::vector<std::uint8_t> message;  // kMaxWebMessageBytes, reserved once
    std::size_t length = 0;
    bool in_message = false;
    bool binary = false;
    Clock::time_point last_message;
    WebAck ack{};
    bool ack_pending = false;
  };

  std::size_t streams() const;
  void on_message(Slot& slot);
  void on_text(std::string_view text, const WebPeer& peer);
  void watch_for_silence(lws* wsi) const;

  const WebServer::Setup& setup_;
  WebCounters& counters_;
  std::array<Slot, kMaxWebConnections> slots_;
  std::uint64_t next_connection_ = 1;
};

}  // namespace corvella
