#include "connection.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "request_reader.h"
#include "screened_stream.h"

namespace corvella {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr std::string_view kStreamProtocol = "corvella-stream";

// Bytes one request may take, counted as they are read: its request line and headers, and the
// framing of a chunked body. A browser's upgrade request (host, origin, user agent, WebSocket
// key and extensions) takes under a kilobyte; four leave room for long user agents and language
// lists while bounding what one client can make the server hold.
constexpr std::size_t kMaxRequestBytes = 4096;

// How long an idle HTTP/1.1 connection stays open after a response: long enough for the browser
// to fetch the page's script and worklet over the connection that brought the page, short
// enough that finished page loads soon give their descriptors back.
constexpr std::chrono::seconds kKeepAlive{5};

// The status that answers a request refused while it was read, or 0 for a client that went
// away or ran out of time (nothing to answer).
unsigned refusal_status(const beast::error_code& error) {
  if (error == RequestRefusal::too_large) return 431;
  if (error == RequestRefusal::body_framing) return 400;
  const bool malformed =
      error.category() == http::make_error_code(http::error::bad_method).category() &&
      error != http::error::end_of_stream && error != http::error::partial_message;
  return malformed ? 400 : 0;
}

// Whether the client asked for our stream protocol (browsers send the one the page names).
bool offers_stream_protocol(const http::request<http::empty_body>& request) {
  for (const auto& protocol : http::token_list(request[http::field::sec_websocket_protocol])) {
    if (beast::iequals(protocol, kStreamProtocol)) return true;
  }
  return false;
}

}  // namespace

// One connection: its socket, what it is reading and writing, and its slot once a stream.
class Connection final : public WebConnection, public std::enable_shared_from_this<Connection> {
 public:
  Connection(asio::ip::tcp::socket socket, WebParts& parts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TLS handshake, then requests. Takes its place in the connection table first.
  void start();
  void close() override;
  void send_ack(const WebAck& ack) override;

 private:
  using Request = http::request<http::empty_body>;
  using Response = http::response<http::span_body<const char>>;
  using Tls = beast::ssl_stream<beast::tcp_stream>;
  // What the client sends on a stream goes through a screen before Beast parses it.
  using Socket = websocket::stream<ScreenedStream<Tls>>;

  Tls& tls() { return socket_.next_layer().next_layer(); }

  void on_handshake(beast::error_code error);
  void read_request();
  void on_request(beast::error_code error);
  void answer(unsigned status, const EmbeddedFile* file, bool keep_alive);
  void on_answered(beast::error_code error, bool keep_alive);
  void upgrade();
  void on_upgraded(beast::error_code error);
  void read_message();
  void on_message(beast::error_code error);
  void write_ack();

  WebParts& parts_;
  Socket socket_;
  beast::flat_buffer input_;  // request bytes, then one message at a time
  std::optional<RequestParser> parser_;
  Request request_;
  Response response_;
  std::optional<std::size_t> slot_;  // in the stream endpoint, once a stream
  WebAck ack_{};                     // being written
  WebAck next_ack_{};                // waiting for that write
  bool writing_ack_ = false;
  bool ack_waiting_ = false;
  bool closed_ = false;
};

Connection::Connection(asio::ip::tcp::socket socket, WebParts& parts)
    : parts_(parts), socket_(std::move(socket), parts.tls) {}

Connection::~Connection() {
  if (slot_) parts_.streams.on_closed(*slot_);
  parts_.guard.destroyed(this);
}

void Connection::start() {
  parts_.guard.opened(this);
  // The TLS handshake and the first request's headers must be done by then: a client that says
  // nothing, or a byte at a time, gives its descriptor back.
  beast::get_lowest_layer(socket_).expires_after(
      std::chrono::seconds(parts_.setup.handshake_timeout_s));
  tls().async_handshake(
      asio::ssl::stream_base::server,
      [self = shared_from_this()](beast::error_code error) { self->on_handshake(error); });
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  beast::get_lowest_layer(socket_).close();
}

void Connection::on_handshake(beast::error_code error) {
  if (error) return;
  read_request();
}

void Connection::read_request() {
  parser_.emplace();
  async_read_bounded_request(
      tls(), input_, *parser_, kMaxRequestBytes,
      [self = shared_from_this()](beast::error_code error) { self->on_request(error); });
}

void Connection::on_request(beast::error_code error) {
  if (error) {
    // A request refused (too large, a body of unknown length, not HTTP) gets its error status
    // and the connection closes; a client that went away or ran out of time, nothing.
    const unsigned status = refusal_status(error);
    if (status != 0 && !closed_) {
      parts_.counters.http_errors.fetch_add(1, std::memory_order_relaxed);
      answer(status, nullptr, false);
    }
    return;
  }
  request_ = parser_->release();
  if (websocket::is_upgrade(request_)) {
    const auto origin = request_.find(http::field::origin);
    const auto admission = parts_.streams.admits(
        request_.target(), origin == request_.end() ? std::nullopt : std::optional(origin->value()),
        request_[http::field::host]);
    switch (admission) {
      case StreamEndpoint::Admission::stream:
        upgrade();
        return;
      case StreamEndpoint::Admission::not_found:
        answer(404, nullptr, false);
        return;
      case StreamEndpoint::Admission::foreign_origin:
        answer(403, nullptr, false);
        return;
      case StreamEndpoint::Admission::full:
        answer(503, nullptr, false);
        return;
    }
  }
  const PageAnswer page = parts_.pages.answer(request_.method_string(), request_.target());
  answer(page.status, page.file, request_.keep_alive());
}

void Connection::answer(unsigned status, const EmbeddedFile* file, bool keep_alive) {
  response_ = Response{};
  response_.version(11);
  response_.result(status);
  response_.keep_alive(keep_alive);
  if (file != nullptr) {
    response_.set(http::field::content_type, file->media_type);
    response_.set(http::field::cache_control, "no-cache");
    response_.body() = {reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()};
  }
  response_.prepare_payload();
  // A client that does not read its answer is not waited for longer than a handshake.
  beast::get_lowest_layer(socket_).expires_after(
      std::chrono::seconds(parts_.setup.handshake_timeout_s));
  http::async_write(tls(), response_,
                    [self = shared_from_this(), keep_alive](beast::error_code error, std::size_t) {
                      self->on_answered(error, keep_alive);
                    });
}

void Connection::on_answered(beast::error_code error, bool keep_alive) {
  if (error) return;
  if (!keep_alive) {
    // The answer is out; the connection ends when this last handler lets go of it.
    beast::error_code ignored;
    beast::get_lowest_layer(socket_).socket().shutdown(asio::ip::tcp::socket::shutdown_send,
                                                       ignored);
    return;
  }
  beast::get_lowest_layer(socket_).expires_after(kKeepAlive);
  read_request();
}

void Connection::upgrade() {
  auto& lowest = beast::get_lowest_layer(socket_);
  lowest.expires_never();  // the stream's own time-outs take over
  beast::error_code ignored;
  lowest.socket().set_option(asio::ip::tcp::no_delay(true), ignored);  // acks leave at once
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(parts_.setup.handshake_timeout_s);
  timeouts.idle_timeout = std::chrono::seconds(parts_.setup.idle_timeout_s);
  timeouts.keep_alive_pings = false;  // a stream with no message for that long is closed
  socket_.set_option(timeouts);
  socket_.read_message_max(0);  // no limit of the stream's own: read_message() keeps it
  socket_.binary(true);
  const bool offered = offers_stream_protocol(request_);
  socket_.set_option(
      websocket::stream_base::decorator([offered](websocket::response_type& response) {
        if (offered) response.set(http::field::sec_websocket_protocol, kStreamProtocol);
      }));
  socket_.async_accept(
      request_, [self = shared_from_this()](beast::error_code error) { self->on_upgraded(error); });
}

void Connection::on_upgraded(beast::error_code error) {
  if (error) return;
  sockaddr_storage address{};
  socklen_t address_length = 0;
  const auto peer = beast::get_lowest_layer(socket_).socket().remote_endpoint(error);
  if (!error && peer.size() <= sizeof address) {
    std::memcpy(&address, peer.data(), peer.size());
    address_length = static_cast<socklen_t>(peer.size());
  }
  slot_ = parts_.streams.on_established(this, address, address_length);
  if (!slot_) {
    socket_.async_close(websocket::close_code::try_again_later,
                        [self = shared_from_this()](beast::error_code) {});
    return;
  }
  parts_.guard.streaming(this);
  // Whatever followed the upgrade request in the same read is not the stream's: a client waits
  // for the server's answer before it sends.
  input_.clear();
  input_.reserve(kMaxWebMessageBytes + 1);
  read_message();
}

// Messages are put together here rather than by the stream, so that one over the limit is
// known for what it is: a failed read of the stream tells only how its closing went.
void Connection::read_message() {
  socket_.async_read_some(input_, kMaxWebMessageBytes + 1 - input_.size(),
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                            self->on_message(error);
                          });
}

void Connection::on_message(beast::error_code error) {
  if (error) {
    // The stream has closed, or closes now with the status the protocol asks for (a framing
    // error, text that is not UTF-8).
    if (error == beast::error::timeout) {
      parts_.counters.idle_closed.fetch_add(1, std::memory_order_relaxed);
    }
    return;
  }
  if (input_.size() > kMaxWebMessageBytes) {
    parts_.counters.oversize.fetch_add(1, std::memory_order_relaxed);
    socket_.async_close(websocket::close_code::too_big,
                        [self = shared_from_this()](beast::error_code) {});
    return;
  }
  if (socket_.is_message_done()) {
    const auto bytes = input_.cdata();
    parts_.streams.on_message(
        *slot_, std::span(static_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        socket_.got_text());
    input_.consume(input_.size());
  }
  read_message();
}

void Connection::send_ack(const WebAck& ack) {
  if (closed_) return;
  if (writing_ack_) {
    next_ack_ = ack;
    ack_waiting_ = true;
    return;
  }
  ack_ = ack;
  write_ack();
}

void Connection::write_ack() {
  writing_ack_ = true;
  socket_.async_write(asio::buffer(ack_),
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        self->writing_ack_ = false;
                        if (error || !self->ack_waiting_) return;
                        self->ack_waiting_ = false;
                        self->ack_ = self->next_ack_;
                        self->write_ack();
                      });
}

void serve(asio::ip::tcp::socket socket, WebParts& parts) {
  std::make_shared<Connection>(std::move(socket), parts)->start();
}

}  // namespace corvella
