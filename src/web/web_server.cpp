#include "web/web_server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <libwebsockets.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "base/unique_fd.h"

namespace corvella {

namespace {

constexpr const char* kStreamPath = "/stream";
constexpr const char* kStreamProtocol = "corvella-stream";
constexpr std::size_t kAckQueueSize = 128;
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kHttpChunkBytes = 4096;
// Page loads and upgrades in progress besides the WebSockets, plus lws's own descriptors.
constexpr unsigned kDescriptorLimit = kMaxWebConnections + 32;
constexpr int kIdleTimeoutReason = PENDING_TIMEOUT_USER_REASON_BASE + 1;

using Clock = std::chrono::steady_clock;

struct Connection {
  lws* wsi = nullptr;  // null while the entry is free
  WebPeer peer;
  std::vector<std::uint8_t> message;  // reserved once: kMaxWebMessageBytes
  std::size_t length = 0;
  bool in_message = false;
  bool binary = false;
  Clock::time_point last_message;
  std::array<std::uint8_t, kWebAckBytes> ack{};
  bool ack_pending = false;
};

struct QueuedAck {
  std::uint64_t connection = 0;
  std::array<std::uint8_t, kWebAckBytes> bytes{};
};

// lws keeps one of these per connection (zeroed); plain data only.
struct Session {
  std::size_t connection;  // index + 1 into the connection table, 0 for none
  const EmbeddedFile* file;
  std::size_t sent;
};

std::optional<std::uint64_t> parse_phone_hex(std::string_view text) {
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || text.size() > 16 || result.ec != std::errc() ||
      result.ptr != text.data() + text.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

struct WebServer::State {
  Setup setup;
  lws_context* context = nullptr;
  unsigned short port = 0;
  std::array<Connection, kMaxWebConnections> connections;
  std::uint64_t next_connection = 1;
  std::array<QueuedAck, kAckQueueSize> acks;
  std::atomic<std::size_t> ack_head{0};  // written by the producer
  std::atomic<std::size_t> ack_tail{0};  // written by the server thread
  std::atomic<bool> stopping{false};
  WebCounters counters;
  std::array<lws_protocols, 2> protocols{};
  std::array<unsigned char, LWS_PRE + kHttpChunkBytes> http_buffer{};
  std::thread thread;

  static State& of(lws* wsi) {
    return *static_cast<State*>(lws_context_user(lws_get_context(wsi)));
  }

  std::size_t active_connections() const {
    return static_cast<std::size_t>(std::count_if(
        connections.begin(), connections.end(), [](const Connection& c) { return c.wsi; }));
  }

  int on_http(lws* wsi, Session& session, std::string_view uri);
  int on_http_writeable(lws* wsi, Session& session);
  int on_established(lws* wsi, Session& session);
  int on_receive(lws* wsi, Session& session, const std::uint8_t* data, std::size_t length);
  void on_message(Connection& connection);
  void on_name(std::string_view text);
  int on_writeable(lws* wsi, Session& session);
  void on_closed(Session& session);
  void drain_acks();
  int http_error(lws* wsi, unsigned code);
};

namespace {

int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) {
  auto* session = static_cast<Session*>(user);
  switch (reason) {
    case LWS_CALLBACK_HTTP:
      return WebServer::State::of(wsi).on_http(
          wsi, *session, std::string_view(static_cast<const char*>(in), len));
    case LWS_CALLBACK_HTTP_WRITEABLE:
      return WebServer::State::of(wsi).on_http_writeable(wsi, *session);
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION: {
      auto& state = WebServer::State::of(wsi);
      char uri[64] = {};
      if (lws_hdr_copy(wsi, uri, sizeof uri, WSI_TOKEN_GET_URI) < 0 ||
          std::strcmp(uri, kStreamPath) != 0) {
        state.counters.http_errors.fetch_add(1, std::memory_order_relaxed);
        return 1;
      }
      if (state.active_connections() >= kMaxWebConnections) {
        state.counters.refused.fetch_add(1, std::memory_order_relaxed);
        return 1;
      }
      return 0;
    }
    case LWS_CALLBACK_ESTABLISHED:
      return WebServer::State::of(wsi).on_established(wsi, *session);
    case LWS_CALLBACK_RECEIVE:
      return WebServer::State::of(wsi).on_receive(wsi, *session,
                                                  static_cast<const std::uint8_t*>(in), len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return WebServer::State::of(wsi).on_writeable(wsi, *session);
    case LWS_CALLBACK_CLOSED:
      WebServer::State::of(wsi).on_closed(*session);
      return 0;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
      WebServer::State::of(wsi).drain_acks();
      return 0;
    default:
      return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

}  // namespace

int WebServer::State::http_error(lws* wsi, unsigned code) {
  counters.http_errors.fetch_add(1, std::memory_order_relaxed);
  if (lws_return_http_status(wsi, code, nullptr) != 0) {
    return -1;
  }
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

int WebServer::State::on_http(lws* wsi, Session& session, std::string_view uri) {
  char* method_uri = nullptr;
  int method_uri_length = 0;
  if (lws_http_get_uri_and_method(wsi, &method_uri, &method_uri_length) != LWSHUMETH_GET) {
    return http_error(wsi, HTTP_STATUS_METHOD_NOT_ALLOWED);
  }
  const auto files = embedded_files();
  const auto found = std::find_if(files.begin(), files.end(),
                                  [uri](const EmbeddedFile& f) { return f.path == uri; });
  if (found == files.end()) {
    return http_error(wsi, HTTP_STATUS_NOT_FOUND);
  }
  session.file = &*found;
  session.sent = 0;
  unsigned char buffer[LWS_PRE + 512];
  unsigned char* start = buffer + LWS_PRE;
  unsigned char* p = start;
  unsigned char* end = buffer + sizeof buffer;
  const std::string media_type(found->media_type);
  if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, media_type.c_str(), found->bytes.size(),
                                  &p, end) != 0 ||
      lws_add_http_header_by_token(wsi, WSI_TOKEN_HTTP_CACHE_CONTROL,
                                   reinterpret_cast<const unsigned char*>("no-cache"), 8, &p,
                                   end) != 0 ||
      lws_finalize_write_http_header(wsi, start, &p, end) != 0) {
    return -1;
  }
  lws_callback_on_writable(wsi);
  return 0;
}

int WebServer::State::on_http_writeable(lws* wsi, Session& session) {
  if (session.file == nullptr) {
    return 0;
  }
  unsigned char* buffer = http_buffer.data();
  const auto bytes = session.file->bytes;
  const std::size_t chunk = std::min(kHttpChunkBytes, bytes.size() - session.sent);
  const bool last = session.sent + chunk == bytes.size();
  std::memcpy(buffer + LWS_PRE, bytes.data() + session.sent, chunk);
  if (lws_write(wsi, buffer + LWS_PRE, chunk, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) !=
      static_cast<int>(chunk)) {
    return -1;
  }
  session.sent += chunk;
  if (!last) {
    lws_callback_on_writable(wsi);
    return 0;
  }
  session.file = nullptr;
  return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}

int WebServer::State::on_established(lws* wsi, Session& session) {
  const auto free_entry = std::find_if(connections.begin(), connections.end(),
                                       [](const Connection& c) { return c.wsi == nullptr; });
  if (free_entry == connections.end()) {
    counters.refused.fetch_add(1, std::memory_order_relaxed);
    lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, nullptr, 0);
    return -1;
  }
  Connection& connection = *free_entry;
  connection.wsi = wsi;
  connection.peer = WebPeer{};
  connection.peer.connection = next_connection++;
  connection.peer.address_length = sizeof connection.peer.address;
  if (::getpeername(lws_get_socket_fd(wsi),
                    reinterpret_cast<sockaddr*>(&connection.peer.address),
                    &connection.peer.address_length) != 0) {
    connection.peer.address_length = 0;
  }
  connection.length = 0;
  connection.in_message = false;
  connection.ack_pending = false;
  connection.last_message = Clock::now();
  session.connection = static_cast<std::size_t>(free_entry - connections.begin()) + 1;
  counters.connections.fetch_add(1, std::memory_order_relaxed);
  lws_set_timeout(wsi, static_cast<pending_timeout>(kIdleTimeoutReason), setup.idle_timeout_s);
  return 0;
}

int WebServer::State::on_receive(lws* wsi, Session& session, const std::uint8_t* data,
                                 std::size_t length) {
  if (session.connection == 0) {
    return -1;
  }
  Connection& connection = connections[session.connection - 1];
  connection.last_message = Clock::now();
  lws_set_timeout(wsi, static_cast<pending_timeout>(kIdleTimeoutReason), setup.idle_timeout_s);
  if (!connection.in_message) {
    connection.in_message = true;
    connection.binary = lws_frame_is_binary(wsi) != 0;
    connection.length = 0;
  }
  if (length > kMaxWebMessageBytes - connection.length) {
    counters.oversize.fetch_add(1, std::memory_order_relaxed);
    lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
    return -1;
  }
  std::memcpy(connection.message.data() + connection.length, data, length);
  connection.length += length;
  if (lws_is_final_fragment(wsi) != 0 && lws_remaining_packet_payload(wsi) == 0) {
    connection.in_message = false;
    on_message(connection);
  }
  return 0;
}

void WebServer::State::on_message(Connection& connection) {
  const std::span<const std::uint8_t> bytes(connection.message.data(), connection.length);
  if (connection.binary) {
    counters.packets.fetch_add(1, std::memory_order_relaxed);
    if (setup.on_packet) {
      setup.on_packet(bytes, connection.peer);
    }
    return;
  }
  on_name(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A text message names the phone: {"phone": "<hex id>", "name": "<text>"}.
void WebServer::State::on_name(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (message.is_object() && message.contains("phone") && message["phone"].is_string() &&
      message.contains("name") && message["name"].is_string()) {
    const auto phone = parse_phone_hex(message["phone"].get_ref<const std::string&>());
    const auto& name = message["name"].get_ref<const std::string&>();
    if (phone && !name.empty() && name.size() <= kMaxNameBytes) {
      if (setup.on_name) {
        setup.on_name(*phone, name);
      }
      return;
    }
  }
  counters.bad_text.fetch_add(1, std::memory_order_relaxed);
}

int WebServer::State::on_writeable(lws* wsi, Session& session) {
  if (session.connection == 0) {
    return 0;
  }
  Connection& connection = connections[session.connection - 1];
  if (!connection.ack_pending) {
    return 0;
  }
  connection.ack_pending = false;
  unsigned char buffer[LWS_PRE + kWebAckBytes];
  std::memcpy(buffer + LWS_PRE, connection.ack.data(), kWebAckBytes);
  return lws_write(wsi, buffer + LWS_PRE, kWebAckBytes, LWS_WRITE_BINARY) ==
                 static_cast<int>(kWebAckBytes)
             ? 0
             : -1;
}

void WebServer::State::on_closed(Session& session) {
  if (session.connection == 0) {
    return;
  }
  Connection& connection = connections[session.connection - 1];
  const auto silent = Clock::now() - connection.last_message;
  if (silent >= std::chrono::seconds(setup.idle_timeout_s) - std::chrono::milliseconds(500)) {
    counters.idle_closed.fetch_add(1, std::memory_order_relaxed);
  }
  connection.wsi = nullptr;
  session.connection = 0;
}

void WebServer::State::drain_acks() {
  std::size_t tail = ack_tail.load(std::memory_order_relaxed);
  const std::size_t head = ack_head.load(std::memory_order_acquire);
  for (; tail != head; ++tail) {
    const QueuedAck& queued = acks[tail % kAckQueueSize];
    for (Connection& connection : connections) {
      if (connection.wsi != nullptr && connection.peer.connection == queued.connection) {
        connection.ack = queued.bytes;
        connection.ack_pending = true;
        lws_callback_on_writable(connection.wsi);
      }
    }
  }
  ack_tail.store(tail, std::memory_order_release);
}

namespace {

// The errno of binding `port` on all addresses (dual stack, else IPv4), or 0 when it is free.
int bind_error(unsigned short port) {
  for (const int family : {AF_INET6, AF_INET}) {
    const UniqueFd socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) {
      continue;
    }
    const int fd = socket.get();
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int result = 0;
    if (family == AF_INET6) {
      const int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      address.sin6_addr = in6addr_any;
      result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    const int error = result == 0 ? 0 : errno;
    if (error != EAFNOSUPPORT) {
      return error;
    }
  }
  return 0;
}

}  // namespace

std::variant<std::unique_ptr<WebServer>, WebServer::StartFailure> WebServer::start(Setup setup) {
  auto state = std::make_unique<State>();
  state->setup = std::move(setup);
  for (Connection& connection : state->connections) {
    connection.message.resize(kMaxWebMessageBytes);
  }
  state->protocols[0] = lws_protocols{};
  state->protocols[0].name = kStreamProtocol;
  state->protocols[0].callback = callback;
  state->protocols[0].per_session_data_size = sizeof(Session);

  // lws would log every refused handshake; our counters and lines say what matters.
  lws_set_log_level(0, nullptr);

  // A port in use is found before lws tries it: its failed vhost would keep the loaded TLS
  // context, and our own bind says why.
  if (const int error = state->setup.port != 0 ? bind_error(state->setup.port) : 0; error != 0) {
    return StartFailure{"the port is not free", error};
  }

  lws_context_creation_info context_info{};
  context_info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
  context_info.user = state.get();
  context_info.fd_limit_per_thread = kDescriptorLimit;
  context_info.max_http_header_data = 4096;
  context_info.max_http_header_pool = 24;
  state->context = lws_create_context(&context_info);
  if (state->context == nullptr) {
    return StartFailure{"the web server could not start", 0};
  }

  lws_context_creation_info host_info{};
  host_info.port = state->setup.port;
  host_info.protocols = state->protocols.data();
  host_info.ssl_cert_filepath = state->setup.certificate_path.c_str();
  host_info.ssl_private_key_filepath = state->setup.key_path.c_str();
  host_info.alpn = "http/1.1";
  host_info.vhost_name = "corvella";
  host_info.timeout_secs = static_cast<unsigned>(state->setup.handshake_timeout_s);
  host_info.timeout_secs_ah_idle = static_cast<unsigned>(state->setup.handshake_timeout_s);
  host_info.keepalive_timeout = 5;
  // Dual stack: one IPv6 socket that also takes IPv4; IPv4 alone where IPv6 is missing.
  host_info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_IPV6_V6ONLY_MODIFY;
  lws_vhost* host = lws_create_vhost(state->context, &host_info);
  if (host == nullptr) {
    host_info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_IPV6;
    host = lws_create_vhost(state->context, &host_info);
  }
  if (host == nullptr) {
    lws_context_destroy(state->context);
    const int error = bind_error(state->setup.port);
    return StartFailure{error != 0 ? "the port is not free" : "the certificate did not load",
                        error};
  }
  state->port = static_cast<unsigned short>(lws_get_vhost_listen_port(host));

  State* raw = state.get();
  state->thread = std::thread([raw] {
    while (!raw->stopping.load(std::memory_order_acquire)) {
      if (lws_service(raw->context, 0) < 0) {
        break;
      }
    }
  });
  return std::unique_ptr<WebServer>(new WebServer(std::move(state)));
}

WebServer::WebServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

WebServer::~WebServer() {
  state_->stopping.store(true, std::memory_order_release);
  lws_cancel_service(state_->context);
  state_->thread.join();
  lws_context_destroy(state_->context);
}

void WebServer::send_ack(std::uint64_t connection,
                         std::span<const std::uint8_t, kWebAckBytes> ack) {
  const std::size_t head = state_->ack_head.load(std::memory_order_relaxed);
  if (head - state_->ack_tail.load(std::memory_order_acquire) >= kAckQueueSize) {
    state_->counters.acks_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  QueuedAck& queued = state_->acks[head % kAckQueueSize];
  queued.connection = connection;
  std::copy(ack.begin(), ack.end(), queued.bytes.begin());
  state_->ack_head.store(head + 1, std::memory_order_release);
  lws_cancel_service(state_->context);
}

const WebCounters& WebServer::counters() const { return state_->counters; }

unsigned short WebServer::port() const { return state_->port; }

}  // namespace corvella
