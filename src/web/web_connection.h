// A connection of the web server as the connection table and the stream endpoint see it.
#pragma once

#include <array>
#include <cstdint>

#include "web/web_server.h"

namespace corvella {

using WebAck = std::array<std::uint8_t, kWebAckBytes>;

class WebConnection {
 public:
  // Ends the connection at once: its pending operations end with an error.
  virtual void close() = 0;
  // A stream's ack: written when the socket takes it; a newer one replaces one still waiting.
  virtual void send_ack(const WebAck& ack) = 0;

 protected:
  ~WebConnection() = default;
};

}  // namespace corvella
