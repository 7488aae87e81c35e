#include "web/web_server.h"

#include <algorithm>
#include <thread>

#include <libwebsockets.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "base/dual_stack.h"
#include "base/regular_file.h"
#include "base/spsc_queue.h"
#include "connection_guard.h"
#include "page_responder.h"
#include "session.h"
#include "stream_endpoint.h"

namespace corvella {

namespace {

constexpr const char* kStreamProtocol = "corvella-stream";

// Acks on their way from the receive path to the server's thread: a phone is acked at most
// every 50 ms, so this holds 0.4 s of acks for sixteen streams while the thread is busy.
constexpr std::size_t kAckQueueSize = 128;

// Descriptors lws holds besides its connections: listening sockets and the wake-up pipe.
constexpr std::size_t kServerDescriptors = 8;

// Descriptors left to the rest of the program (sound, display, fonts, discovery, files) when the
// open-file limit is shared out.
constexpr rlim_t kProgramDescriptors = 256;

// The PEM files are a few kilobytes; anything larger is not ours.
constexpr std::size_t kMaxPemBytes = 64 * 1024;

// Bytes of request headers lws keeps per request. A browser's upgrade request (host, origin,
// user agent, WebSocket key and extensions) takes under a kilobyte; four leave room for long
// user agents and language lists while bounding what one client can make the server hold.
constexpr unsigned short kMaxHeaderBytes = 4096;

// Seconds an idle HTTP/1.1 connection stays open after a response: long enough for the browser
// to fetch the page's script and worklet over the connection that brought the page, short
// enough that finished page loads soon give their descriptors back.
constexpr int kKeepAliveSeconds = 5;

struct QueuedAck {
  std::uint64_t connection = 0;
  WebAck bytes{};
};

}  // namespace

// Everything the server's thread works with. From other threads, send_ack pushes to `acks`
// (the one producer), counts in `counters` and wakes the thread through `context`.
struct WebServer::State {
  State(Setup given, std::size_t connections)
      : setup(std::move(given)), guard(connections, counters) {}

  Setup setup;
  WebCounters counters;
  PageResponder pages{counters};
  StreamEndpoint streams{setup, counters};
  SpscQueue<QueuedAck, kAckQueueSize> acks;
  lws_context* context = nullptr;
  unsigned short port = 0;
  std::atomic<bool> stopping{false};
  ConnectionGuard guard;
  std::array<lws_protocols, 2> protocols{};
  std::thread thread;

  static State& of(lws* wsi) {
    return *static_cast<State*>(lws_context_user(lws_get_context(wsi)));
  }

  void deliver_acks() {
    while (const auto queued = acks.pop()) {
      streams.deliver_ack(queued->connection, queued->bytes);
    }
  }
};

namespace {

int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t len) {
  auto* session = static_cast<Session*>(user);
  switch (reason) {
    case LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED:
      WebServer::State::of(wsi).guard.opened(wsi);
      return lws_callback_http_dummy(wsi, reason, user, in, len);
    case LWS_CALLBACK_WSI_DESTROY:
      WebServer::State::of(wsi).guard.destroyed(wsi);
      return lws_callback_http_dummy(wsi, reason, user, in, len);
    case LWS_CALLBACK_HTTP:
      return WebServer::State::of(wsi).pages.on_request(
          wsi, *session, std::string_view(static_cast<const char*>(in), len));
    case LWS_CALLBACK_HTTP_WRITEABLE:
      return WebServer::State::of(wsi).pages.on_writeable(wsi, *session);
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
      return WebServer::State::of(wsi).streams.admits(wsi) ? 0 : 1;
    case LWS_CALLBACK_ESTABLISHED: {
      WebServer::State& state = WebServer::State::of(wsi);
      const int result = state.streams.on_established(wsi, *session);
      if (result == 0) state.guard.streaming(wsi);
      return result;
    }
    case LWS_CALLBACK_RECEIVE:
      return WebServer::State::of(wsi).streams.on_receive(
          wsi, *session, static_cast<const std::uint8_t*>(in), len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return WebServer::State::of(wsi).streams.on_writeable(wsi, *session);
    case LWS_CALLBACK_CLOSED:
      WebServer::State::of(wsi).streams.on_closed(*session);
      return 0;
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED:  // send_ack woke the thread
      WebServer::State::of(wsi).deliver_acks();
      return 0;
    default:
      return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

// Raises the soft limit on open files so that the connection table fits beside the rest of the
// program, within the hard limit. Returns how many connections the server may hold.
std::size_t make_room_for_connections() {
  const rlim_t wanted = kWebConnectionTable + kServerDescriptors + kProgramDescriptors;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMaxWebConnections * 2;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t usable = limit.rlim_cur == RLIM_INFINITY ? wanted : limit.rlim_cur;
  const rlim_t spare = usable > kProgramDescriptors + kServerDescriptors
                           ? usable - kProgramDescriptors - kServerDescriptors
                           : 0;
  return std::clamp<std::size_t>(static_cast<std::size_t>(spare), kMaxWebConnections * 2,
                                 kWebConnectionTable);
}

// A PEM file's text, or nothing when it is not a readable regular file of PEM size.
std::optional<std::string> read_pem(const std::string& path) {
  RegularRead file = read_regular(path, kMaxPemBytes);
  if (file.outcome != RegularRead::Outcome::read) return std::nullopt;
  return std::move(file.bytes);
}

// The errno of binding `port` on all addresses as lws will, or 0 when it is free.
int bind_error(unsigned short port) { return bind_dual_stack(SOCK_STREAM, port).error; }

}  // namespace

std::variant<std::unique_ptr<WebServer>, WebServer::StartFailure> WebServer::start(Setup setup) {
  const std::size_t connections = make_room_for_connections();
  auto state = std::make_unique<State>(std::move(setup), connections);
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

  // Read here, without blocking on a FIFO or a device, and handed to lws as memory: lws would
  // open the paths itself and wait there.
  const auto certificate = read_pem(state->setup.certificate_path);
  const auto key = read_pem(state->setup.key_path);
  if (!certificate || !key) {
    return StartFailure{"the certificate did not load", 0};
  }

  lws_context_creation_info context_info{};
  // VALIDATE_UTF8: a text message that is not UTF-8 closes its stream, as RFC 6455 asks.
  context_info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_EXPLICIT_VHOSTS |
                         LWS_SERVER_OPTION_VALIDATE_UTF8;
  context_info.user = state.get();
  context_info.fd_limit_per_thread = static_cast<unsigned>(connections + kServerDescriptors);
  context_info.timeout_secs = static_cast<unsigned>(state->setup.handshake_timeout_s);
  context_info.max_http_header_data = kMaxHeaderBytes;
  // One header table per connection the table holds: lws gives a connection one from its TLS
  // handshake on, and a connection that finds none waits behind every other one. lws makes them
  // as they are needed and frees them when nobody waits, so the bound costs nothing until a
  // crowd comes.
  context_info.max_http_header_pool = static_cast<unsigned short>(connections);
  state->context = lws_create_context(&context_info);
  if (state->context == nullptr) {
    return StartFailure{"the web server could not start", 0};
  }

  lws_context_creation_info host_info{};
  host_info.port = state->setup.port;
  host_info.protocols = state->protocols.data();
  host_info.server_ssl_cert_mem = certificate->data();
  host_info.server_ssl_cert_mem_len = static_cast<unsigned>(certificate->size());
  host_info.server_ssl_private_key_mem = key->data();
  host_info.server_ssl_private_key_mem_len = static_cast<unsigned>(key->size());
  host_info.alpn = "http/1.1";
  host_info.vhost_name = "corvella";
  host_info.timeout_secs = static_cast<unsigned>(state->setup.handshake_timeout_s);
  host_info.timeout_secs_ah_idle = static_cast<unsigned>(state->setup.handshake_timeout_s);
  host_info.keepalive_timeout = kKeepAliveSeconds;
  // Dual stack: one IPv6 socket that also takes IPv4; IPv4 alone where IPv6 is missing.
  host_info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_IPV6_V6ONLY_MODIFY |
                      LWS_SERVER_OPTION_VALIDATE_UTF8;
  lws_vhost* host = lws_create_vhost(state->context, &host_info);
  if (host == nullptr) {
    host_info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | LWS_SERVER_OPTION_DISABLE_IPV6 |
                        LWS_SERVER_OPTION_VALIDATE_UTF8;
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
    ::pthread_setname_np(::pthread_self(), "corvella-web");  // for top, perf and gdb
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
  QueuedAck queued{connection, {}};
  std::copy(ack.begin(), ack.end(), queued.bytes.begin());
  if (!state_->acks.push(queued)) {
    state_->counters.acks_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  lws_cancel_service(state_->context);
}

const WebCounters& WebServer::counters() const { return state_->counters; }

unsigned short WebServer::port() const { return state_->port; }

}  // namespace corvella
