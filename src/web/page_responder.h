// The plain HTTP side of the server: a GET of an embedded file is answered with it, sent in
// chunks as the socket takes them; anything else gets an error status. Runs on the server's
// thread only.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include <libwebsockets.h>

#include "session.h"
#include "web/web_server.h"

namespace corvella {

class PageResponder {
 public:
  explicit PageResponder(WebCounters& counters) : counters_(counters) {}

  // lws's return convention: 0 to go on, nonzero to close the connection.
  int on_request(lws* wsi, Session& session, std::string_view uri);
  int on_writeable(lws* wsi, Session& session);

 private:
  static constexpr std::size_t kChunkBytes = 4096;

  int answer_error(lws* wsi, unsigned status);

  WebCounters& counters_;
  // One chunk at a time for any connection: lws copies what it cannot send at once.
  std::array<unsigned char, LWS_PRE + kChunkBytes> chunk_{};
};

}  // namespace corvella
