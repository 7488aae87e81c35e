// The browser phones' door: an HTTPS server that serves the embedded page and takes stream
// packets over a secure WebSocket, one packet per binary message, with acks sent back.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <sys/socket.h>

namespace corvella {

constexpr unsigned short kWebPort = 50506;
constexpr std::size_t kMaxWebConnections = 16;
constexpr std::size_t kMaxWebMessageBytes = 65536;
constexpr std::size_t kWebAckBytes = 4;
// TCP connections the server holds at once, streams included; beyond them the oldest one that is
// not a stream is closed to make room (fewer when the process may not open that many files).
constexpr std::size_t kWebConnectionTable = 1024;

// Who sent a message: the WebSocket connection that carried it, by its id (unique for the life
// of the server, never 0), and the browser's TCP address.
struct WebPeer {
  std::uint64_t connection = 0;
  sockaddr_storage address{};
  socklen_t address_length = 0;
};

// What the server has seen, for tests and diagnostics; all monotonic counts.
struct WebCounters {
  std::atomic<std::uint64_t> connections{0};        // WebSocket connections accepted
  std::atomic<std::uint64_t> refused{0};            // WebSocket connections over the limit
  std::atomic<std::uint64_t> packets{0};            // binary messages handed on
  std::atomic<std::uint64_t> oversize{0};           // connections closed for a too large message
  std::atomic<std::uint64_t> idle_closed{0};        // connections closed for silence
  std::atomic<std::uint64_t> bad_text{0};           // text messages that were not a name
  std::atomic<std::uint64_t> http_errors{0};        // HTTP requests answered with an error
  std::atomic<std::uint64_t> acks_dropped{0};       // acks that found the queue full
  std::atomic<std::uint64_t> foreign_origin{0};     // upgrades from another site's page
  std::atomic<std::uint64_t> evicted{0};            // connections closed to make room
};

class WebServer {
 public:
  // Both run on the server's own thread and must not block for long.
  using PacketHandler = std::function<void(std::span<const std::uint8_t> packet, const WebPeer&)>;
  // A name message, with the stream that carried it.
  using NameHandler =
      std::function<void(std::uint64_t phone_id, std::string_view name, const WebPeer& peer)>;

  struct Setup {
    unsigned short port = kWebPort;
    std::string certificate_path;  // PEM
    std::string key_path;          // PEM
    PacketHandler on_packet;
    NameHandler on_name;
    int idle_timeout_s = 15;       // a WebSocket with no message for this long is closed
    int handshake_timeout_s = 5;   // TLS handshake and request headers must be done by then
  };

  // Why the server did not start: the step, and the errno when the system said why.
  struct StartFailure {
    std::string what;
    int error_number = 0;
  };

  // Binds the port on all addresses (IPv6 with IPv4 mapped, or IPv4 only) and starts serving
  // on a thread of its own. The certificate and key are read here, never from a FIFO or device.
  // Raises the process's soft limit on open files, within its hard limit, to hold
  // kWebConnectionTable connections.
  static std::variant<std::unique_ptr<WebServer>, StartFailure> start(Setup setup);

  ~WebServer();  // stops the thread and closes every connection
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Queues an ack for the connection with that id. Never blocks and never allocates; meant for
  // one producer thread (the receive path). An ack for a closed connection is dropped.
  void send_ack(std::uint64_t connection, std::span<const std::uint8_t, kWebAckBytes> ack);

  const WebCounters& counters() const;
  unsigned short port() const;

  struct State;

 private:
  explicit WebServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The files the server serves, embedded in the program: path ("/" for the page), media type
// and bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view media_type;
  std::span<const unsigned char> bytes;
};
std::span<const EmbeddedFile> embedded_files();

}  // namespace corvella
