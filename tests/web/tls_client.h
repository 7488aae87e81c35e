// A small TLS client for driving the web server in tests: raw HTTP requests and hand-made
// WebSocket frames, including the malformed ones a browser would never send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

namespace corvella::test {

struct WsFrame {
  int opcode = 0;
  std::string payload;
};

class TlsClient {
 public:
  // Connects to 127.0.0.1:port and completes the TLS handshake (the certificate is not checked).
  static std::unique_ptr<TlsClient> connect(unsigned short port);
  ~TlsClient();

  bool write(std::string_view bytes);
  // Bytes that arrive within `timeout_ms`; empty after a close or when nothing came.
  std::string read_some(int timeout_ms);
  // Reads until the server closes; true when it does within `timeout_ms`.
  bool closed_within(int timeout_ms);
  // Reads frames until the server sends a close frame or closes; true when it does in time.
  bool stream_ends_within(int timeout_ms);
  // One whole HTTP response (headers and a body of Content-Length bytes), or empty.
  std::string http_get(std::string_view path, std::string_view method = "GET");
  // Sends the upgrade request for "Host: localhost" with any further header lines (each ending
  // in CRLF); true when the server switches protocols.
  bool upgrade(std::string_view path = "/stream", std::string_view headers = "");
  // Sends one masked frame.
  bool send_frame(int opcode, std::string_view payload, bool fin = true);
  // The bytes of one masked frame, for tests that send them in pieces.
  static std::string masked_frame(int opcode, std::string_view payload, bool fin = true);
  // Every byte the server sends until it closes or `timeout_ms` has passed.
  std::string read_all(int timeout_ms);
  // The next frame from the server, or none within `timeout_ms`.
  std::optional<WsFrame> read_frame(int timeout_ms);

 private:
  TlsClient() = default;
  bool fill(std::size_t count, int timeout_ms);  // at least `count` bytes in `pending_`

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
  bool closed_ = false;
};

// A plain TCP connection to 127.0.0.1:port, for clients that never finish a handshake.
int connect_tcp(unsigned short port);
// True when the server closes `fd` within `timeout_ms` (reads and discards anything else).
bool tcp_closed_within(int fd, int timeout_ms);

}  // namespace corvella::test
