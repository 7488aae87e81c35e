/*
 * Runs the client side of HTTP and WebSocket exchanges over a blocking TLS socket to the loopback
 * address. Reading goes through `fill`, which moves decrypted bytes into `pending_`; the other
 * readers wait for enough bytes there and then parse or take them. `closed_` is set once the
 * connection ends and stays set, while bytes already buffered can still be parsed. Frames are
 * meaningful only after `upgrade` has removed the response head from the buffer.
 */
#include "tls_client.h"

#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace corvella::test {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

int connect_tcp(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An orderly end and a reset both count as closed. The descriptor stays open here; the caller
// still has to close it.
bool tcp_closed_within(int fd, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
      return false;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      return true;
    }
  }
}

std::unique_ptr<TlsClient> TlsClient::connect(unsigned short port) {
  std::unique_ptr<TlsClient> client(new TlsClient);
  client->fd_ = connect_tcp(port);
  client->context_ = SSL_CTX_new(TLS_client_method());
  // On this and the later early return, the destructor releases whatever was already created,
  // which is why it tests each member.
  if (client->fd_ < 0 || client->context_ == nullptr) {
    return nullptr;
  }
  // A server that stops reading must not hold a test's write for ever.
  const timeval send_limit{10, 0};
  ::setsockopt(client->fd_, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  SSL_CTX_set_verify(client->context_, SSL_VERIFY_NONE, nullptr);
  client->ssl_ = SSL_new(client->context_);
  SSL_set_fd(client->ssl_, client->fd_);
  if (SSL_connect(client->ssl_) != 1) {
    return nullptr;
  }
  return client;
}

TlsClient::~TlsClient() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
  }
  if (context_ != nullptr) {
    SSL_CTX_free(context_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

// True only when all of `bytes` was accepted. An empty view gives false without reaching OpenSSL.
bool TlsClient::write(std::string_view bytes) {
  return !bytes.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                               static_cast<int>(bytes.size());
}

// `count` is the total wanted in `pending_`, not the number of new bytes, so buffered data can
// satisfy it without a read. On a timeout or close, whatever arrived stays buffered.
bool TlsClient::fill(std::size_t count, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[16384];
  while (pending_.size() < count && !closed_) {
    // Bytes OpenSSL has already decrypted no longer show on the socket, so polling first could
    // wait out the timeout with data at hand.
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
        return false;
      }
    }
    const int n = SSL_read(ssl_, buffer, sizeof buffer);
    if (n <= 0) {
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_READ) {
        continue;
      }
      closed_ = true;
      break;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  return pending_.size() >= count;
}

std::string TlsClient::read_some(int timeout_ms) {
  // Asks for one byte more than is held, so old bytes alone don't end the wait: with 5 buffered it
  // waits for 6. After a timeout those 5 are still returned.
  fill(pending_.size() + 1, timeout_ms);
  std::string out;
  out.swap(pending_);
  return out;
}

bool TlsClient::closed_within(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!closed_ && remaining_ms(deadline) > 0) {
    fill(pending_.size() + 1, remaining_ms(deadline));
    pending_.clear();
  }
  return closed_;
}

bool TlsClient::stream_ends_within(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (remaining_ms(deadline) > 0) {
    const auto frame = read_frame(remaining_ms(deadline));
    if (frame && frame->opcode == 8) {
      return true;
    }
    // Checked only when no whole frame is left, so frames buffered before the close are examined
    // first.
    if (!frame && closed_) {
      return true;
    }
  }
  return false;
}

std::string TlsClient::http_get(std::string_view path, std::string_view method) {
  const std::string request = std::string(method) + " " + std::string(path) +
                              " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (!write(request)) {
    return {};
  }
  std::size_t end = std::string::npos;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(pending_.size() + 1, remaining_ms(deadline))) {
      // A head cut short by a close or timeout is returned as far as it came.
      return pending_;
    }
  }
  std::size_t length = 0;
  const auto at = pending_.find("content-length: ");
  // The match must lie before `end`, so the same text in a body is not taken for the header.
  if (at != std::string::npos && at < end) {
    length = std::stoul(pending_.substr(at + 16));
  }
  // With the blank line at 100 and a length of 20, this waits for 124 bytes in all.
  fill(end + 4 + length, remaining_ms(deadline));
  return pending_;
}

bool TlsClient::upgrade(std::string_view path, std::string_view headers) {
  const std::string request =
      "GET " + std::string(path) +
      " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: corvella-stream\r\n" +
      std::string(headers) + "\r\n";
  if (!write(request)) {
    return false;
  }
  std::size_t end = std::string::npos;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(pending_.size() + 1, remaining_ms(deadline))) {
      return false;
    }
  }
  const bool switched = pending_.rfind("HTTP/1.1 101", 0) == 0;
  // Removes only the head; frames that arrived in the same read stay for `read_frame`.
  pending_.erase(0, end + 4);
  return switched;
}

bool TlsClient::send_frame(int opcode, std::string_view payload, bool fin) {
  return write(masked_frame(opcode, payload, fin));
}

// The opcode is not checked, so tests can build reserved ones. The fixed mask makes the bytes
// repeatable.
std::string TlsClient::masked_frame(int opcode, std::string_view payload, bool fin) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    // A payload of 300 bytes is announced as 126, then 0x01 0x2c.
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((n >> shift) & 0xff);
    }
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  }
  return frame;
}

std::string TlsClient::read_all(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!closed_ && remaining_ms(deadline) > 0) {
    fill(pending_.size() + 1, remaining_ms(deadline));
  }
  std::string out;
  out.swap(pending_);
  return out;
}

// Nothing is erased until the whole frame is buffered, so a call that times out half-way can be
// repeated. Fragments come back one by one, since the final bit is dropped.
std::optional<WsFrame> TlsClient::read_frame(int timeout_ms) {
  if (!fill(2, timeout_ms)) {
    return std::nullopt;
  }
  const auto byte = [this](std::size_t i) { return static_cast<std::uint8_t>(pending_[i]); };
  std::size_t length = byte(1) & 0x7f;
  std::size_t header = 2;
  if (length == 126) {
    if (!fill(4, timeout_ms)) {
      return std::nullopt;
    }
    length = (std::size_t{byte(2)} << 8) | byte(3);
    header = 4;
  }
  if (!fill(header + length, timeout_ms)) {
    return std::nullopt;
  }
  WsFrame frame{byte(0) & 0x0f, pending_.substr(header, length)};
  pending_.erase(0, header + length);
  return frame;
}

}  // namespace corvella::test
