// Every TCP connection the server holds, oldest first. When the table is full, the oldest one
// that is not a stream is closed to make room: idle or half-finished connections can never keep
// a new browser out, and a phone that streams is never the one closed. Server's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "web_connection.h"

namespace corvella {

class ConnectionGuard {
 public:
  ConnectionGuard(std::size_t capacity, WebCounters& counters);

  // A connection was accepted (before its TLS handshake). Makes room first when it must.
  void opened(WebConnection* connection);
  // The connection became a stream: it is never closed to make room.
  void streaming(WebConnection* connection);
  // The connection is gone; unknown ones are ignored.
  void destroyed(WebConnection* connection);

 private:
  struct Entry {
    WebConnection* connection = nullptr;
    std::uint64_t order = 0;  // when it was accepted, in accept order
    bool stream = false;
    bool closing = false;  // already asked to close to make room
  };

  void make_room();

  std::size_t capacity_;
  WebCounters& counters_;
  std::vector<Entry> entries_;
  std::uint64_t accepted_ = 0;
};

}  // namespace corvella
