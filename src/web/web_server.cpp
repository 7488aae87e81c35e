#include "web/web_server.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <openssl/ssl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "base/dual_stack.h"
#include "base/regular_file.h"
#include "base/spsc_queue.h"
#include "base/wake_event.h"
#include "connection.h"
#include "connection_guard.h"
#include "page_responder.h"
#include "stream_endpoint.h"

namespace corvella {

namespace asio = boost::asio;

namespace {

// Acks on their way from the receive path to the server's thread: a phone is acked at most
// every 50 ms, so this holds 0.4 s of acks for sixteen streams while the thread is busy.
constexpr std::size_t kAckQueueSize = 128;

// Descriptors the server holds besides its connections: the listening socket, the ack wake-up
// and the copy of it the loop watches, and the loop's own epoll, interrupter and timer.
constexpr std::size_t kServerDescriptors = 8;

// Descriptors left to the rest of the program (sound, display, fonts, discovery, files) when the
// open-file limit is shared out.
constexpr rlim_t kProgramDescriptors = 256;

// The PEM files are a few kilobytes; anything larger is not ours.
constexpr std::size_t kMaxPemBytes = 64 * 1024;

// How long the listener rests after accept fails (out of descriptors): the next try then finds
// the room that evictions and closes have made, without spinning.
constexpr std::chrono::milliseconds kAcceptRetry{100};

struct QueuedAck {
  std::uint64_t connection = 0;
  WebAck bytes{};
};

}  // namespace

// Everything the server's thread works with. From other threads, send_ack pushes to `acks`
// (the one producer), counts in `counters` and raises `wake`. Members are destroyed in reverse
// order: the loop (and with it every connection) goes before the parts the connections use.
struct WebServer::State {
  State(Setup given, std::size_t connections)
      : setup(std::move(given)), guard(connections, counters) {}

  Setup setup;
  WebCounters counters;
  PageResponder pages{counters};
  StreamEndpoint streams{setup, counters};
  ConnectionGuard guard;
  SpscQueue<QueuedAck, kAckQueueSize> acks;
  WakeEvent wake;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  WebParts parts{setup, counters, guard, pages, streams, tls};
  asio::io_context loop{1};
  asio::ip::tcp::acceptor listener{loop};
  asio::posix::stream_descriptor wake_watch{loop};
  asio::steady_timer accept_retry{loop};
  unsigned short port = 0;
  std::thread thread;

  void accept() {
    listener.async_accept([this](boost::system::error_code error, asio::ip::tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (error) {
        accept_retry.expires_after(kAcceptRetry);
        accept_retry.async_wait([this](boost::system::error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      serve(std::move(socket), parts);
      accept();
    });
  }

  void watch_acks() {
    wake_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                          [this](boost::system::error_code error) {
                            if (error) return;
                            wake.clear();
                            while (const auto queued = acks.pop()) {
                              streams.deliver_ack(queued->connection, queued->bytes);
                            }
                            watch_acks();
                          });
  }
};

namespace {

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

// ALPN: the page and its stream speak HTTP/1.1; a browser that offers HTTP/2 first is told so.
int select_http11(SSL*, const unsigned char** selected, unsigned char* selected_length,
                  const unsigned char* offered, unsigned int offered_length, void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, selected_length, kHttp11, sizeof kHttp11, offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *selected = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// TLS 1.2 and newer with the certificate and key given as PEM text; false when they do not load.
bool load_tls(asio::ssl::context& tls, const std::string& certificate, const std::string& key) {
  try {
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1);
    tls.use_certificate_chain(asio::buffer(certificate));
    tls.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  } catch (const boost::system::system_error&) {
    return false;
  }
  SSL_CTX_set_alpn_select_cb(tls.native_handle(), select_http11, nullptr);
  return true;
}

// Takes the bound socket as the listener; 0, or errno's value when listening fails.
int listen_on(asio::ip::tcp::acceptor& listener, UniqueFd socket) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) return errno;
  const auto protocol = bound.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  boost::system::error_code error;
  listener.assign(protocol, socket.get(), error);
  if (error) return error.value();
  socket.release();
  listener.listen(asio::socket_base::max_listen_connections, error);
  return error ? error.value() : 0;
}

}  // namespace

std::variant<std::unique_ptr<WebServer>, WebServer::StartFailure> WebServer::start(Setup setup) {
  const std::size_t connections = make_room_for_connections();
  auto state = std::make_unique<State>(std::move(setup), connections);

  BoundSocket bound = bind_dual_stack(SOCK_STREAM, state->setup.port);
  if (!bound.socket.valid()) {
    return StartFailure{"the port is not free", bound.error};
  }
  // Read here, without blocking on a FIFO or a device.
  const auto certificate = read_pem(state->setup.certificate_path);
  const auto key = read_pem(state->setup.key_path);
  if (!certificate || !key || !load_tls(state->tls, *certificate, *key)) {
    return StartFailure{"the certificate did not load", 0};
  }
  if (const int error = listen_on(state->listener, std::move(bound.socket)); error != 0) {
    return StartFailure{"the port is not free", error};
  }
  if (!state->wake.valid()) {
    return StartFailure{"the web server could not start", state->wake.error()};
  }
  boost::system::error_code error;
  state->wake_watch.assign(::dup(state->wake.fd()), error);
  if (error) {
    return StartFailure{"the web server could not start", error.value()};
  }
  state->port = state->listener.local_endpoint(error).port();
  state->accept();
  state->watch_acks();

  State* raw = state.get();
  state->thread = std::thread([raw] {
    ::pthread_setname_np(::pthread_self(), "corvella-web");  // for top, perf and gdb
    raw->loop.run();
  });
  return std::unique_ptr<WebServer>(new WebServer(std::move(state)));
}

WebServer::WebServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

WebServer::~WebServer() {
  state_->loop.stop();
  state_->thread.join();
}

void WebServer::send_ack(std::uint64_t connection,
                         std::span<const std::uint8_t, kWebAckBytes> ack) {
  QueuedAck queued{connection, {}};
  std::copy(ack.begin(), ack.end(), queued.bytes.begin());
  if (!state_->acks.push(queued)) {
    state_->counters.acks_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  state_->wake.raise();
}

const WebCounters& WebServer::counters() const { return state_->counters; }

unsigned short WebServer::port() const { return state_->port; }

}  // namespace corvella
