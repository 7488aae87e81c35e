#include "web/web_server.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <atomic>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tls_client.h"
#include "web/certificate.h"

namespace corvella {
namespace {

using test::TlsClient;
using namespace std::chrono_literals;

constexpr int kOpText = 1;
constexpr int kOpBinary = 2;
constexpr int kOpClose = 8;

struct Received {
  std::string bytes;
  WebPeer peer;
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    directory_ = std::filesystem::temp_directory_path() /
                 ("corvella-web-test-" + std::to_string(::getpid()));
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    files_ = std::get<CertificateFiles>(
        ensure_certificate(directory_, {loopback, "test-host.local"}));
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(directory_);
  }

  void start(int idle_timeout_s = 15, int handshake_timeout_s = 10, unsigned short port = 0) {
    auto started = WebServer::start({
        .port = port,
        .certificate_path = files_.certificate.string(),
        .key_path = files_.key.string(),
        .on_packet =
            [this](std::span<const std::uint8_t> packet, const WebPeer& peer) {
              std::lock_guard lock(mutex_);
              packets_.push_back({std::string(packet.begin(), packet.end()), peer});
            },
        .on_name =
            [this](std::uint64_t phone, std::string_view name, const WebPeer&) {
              std::lock_guard lock(mutex_);
              names_.emplace_back(phone, std::string(name));
            },
        .idle_timeout_s = idle_timeout_s,
        .handshake_timeout_s = handshake_timeout_s,
    });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<WebServer>>(started));
    server_ = std::move(std::get<std::unique_ptr<WebServer>>(started));
    ASSERT_NE(server_->port(), 0);
  }

  std::unique_ptr<TlsClient> stream_client() {
    auto client = TlsClient::connect(server_->port());
    if (!client || !client->upgrade()) {
      return nullptr;
    }
    return client;
  }

  template <typename Predicate>
  bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (predicate()) {
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    return predicate();
  }

  std::filesystem::path directory_;
  CertificateFiles files_;
  std::unique_ptr<WebServer> server_;
  std::mutex mutex_;
  std::vector<Received> packets_;
  std::vector<std::pair<std::uint64_t, std::string>> names_;
};

TEST_F(WebServerTest, ServesTheEmbeddedFilesAndNothingElse) {
  start();
  for (const EmbeddedFile& file : embedded_files()) {
    auto client = TlsClient::connect(server_->port());
    ASSERT_TRUE(client);
    const std::string response = client->http_get(file.path);
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << file.path;
    EXPECT_NE(response.find(std::string(file.media_type)), std::string::npos) << file.path;
    const std::string body(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    ASSERT_GE(response.size(), body.size());
    EXPECT_EQ(response.substr(response.size() - body.size()), body) << file.path;
  }
  const struct {
    const char* method;
    const char* path;
    const char* status;
  } refused[] = {
      {"GET", "/../../etc/passwd", "HTTP/1.1 40"},  {"GET", "/index.html", "HTTP/1.1 404"},
      {"GET", "/settings.json", "HTTP/1.1 404"},    {"POST", "/", "HTTP/1.1 405"},
      {"GET", "/stream", "HTTP/1.1 404"},           {"PUT", "/app.js", "HTTP/1.1 405"},
  };
  for (const auto& request : refused) {
    auto client = TlsClient::connect(server_->port());
    ASSERT_TRUE(client);
    const std::string response = client->http_get(request.path, request.method);
    EXPECT_EQ(response.rfind(request.status, 0), 0u)
        << request.method << " " << request.path << ": " << response.substr(0, 40);
  }
  // A request line that is not HTTP at all gets an error or a close, never a page.
  auto client = TlsClient::connect(server_->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write("\x01\x02 garbage\r\n\r\n"));
  const std::string answer = client->read_some(3000);
  EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.0 4", 0) == 0 ||
              answer.rfind("HTTP/1.1 4", 0) == 0)
      << answer.substr(0, 40);
  EXPECT_GE(server_->counters().http_errors.load(), 5u);
}

// A request head of exactly `size` bytes: the request line and Host, then filler lines of one
// shape, the last one cut to fit.
std::string request_head(std::string_view shape, std::size_t size) {
  std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\n";
  const auto room = [&] { return size - head.size() - 2; };  // before the closing CRLF
  for (std::size_t n = 0; shape != "long" && room() >= 24; ++n) {
    if (shape == "empty") head += "X:\r\n";
    if (shape == "same") head += "X: y\r\n";
    if (shape == "distinct") head += "X" + std::to_string(n) + ": y\r\n";
  }
  head += "Z: " + std::string(room() - 5, 'z') + "\r\n\r\n";
  return head;
}

// The head's limit holds whatever its lines look like and however it arrives: all at once, a
// byte at a time, or in pieces the parser takes as they come.
TEST_F(WebServerTest, RequestHeadsOverTheLimitAreRefusedWhateverTheirShape) {
  start();
  const std::size_t limit = 4096;
  const struct {
    std::size_t size;
    bool served;
  } sizes[] = {{limit - 1000, true}, {limit, true}, {limit + 1, false},
               {64 * 1024, false},   {1 << 20, false}};
  for (const char* shape : {"empty", "same", "distinct", "long"}) {
    for (const auto& size : sizes) {
      for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7},
                                      std::size_t{1400}}) {
        if (piece != 0 && size.size / piece > 20000) continue;  // as good as cut in 1400s
        const std::string head = request_head(shape, size.size);
        ASSERT_EQ(head.size(), size.size);
        auto client = TlsClient::connect(server_->port());
        ASSERT_TRUE(client);
        const std::size_t step = piece == 0 ? head.size() : piece;
        for (std::size_t at = 0; at < head.size() && client->write(head.substr(at, step));
             at += step) {
        }
        const std::string answer = client->read_some(5000);
        const std::string what = std::string(shape) + " head of " + std::to_string(size.size) +
                                 " bytes in pieces of " + std::to_string(piece);
        if (size.served) {
          EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << what << ": " << answer.substr(0, 40);
        } else {
          // Refused with 431, or already closed when the client's last bytes reset it.
          EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 431", 0) == 0)
              << what << ": " << answer.substr(0, 40);
          EXPECT_TRUE(client->closed_within(5000)) << what;
        }
      }
    }
  }
  EXPECT_EQ(TlsClient::connect(server_->port())->http_get("/").rfind("HTTP/1.1 200", 0), 0u);
}

// A body whose length the server cannot tell for sure must not be read as a request of its own
// (request smuggling): any transfer coding but a lone chunked is refused, and the connection
// closed.
TEST_F(WebServerTest, TransferCodingsOtherThanChunkedAreRefused) {
  start();
  const std::string smuggled = "GET /app.js HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const char* refused[] = {
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\n identity\r\n",
      "Transfer-Encoding:\r\n chunked\r\n",
      "Transfer-Encoding: \r\n",
  };
  for (const char* lines : refused) {
    auto client = TlsClient::connect(server_->port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write("POST / HTTP/1.1\r\nHost: localhost\r\n" + std::string(lines) +
                              "\r\n" + smuggled));
    const std::string answer = client->read_all(5000);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << lines << answer.substr(0, 40);
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << lines << answer;
    EXPECT_TRUE(client->closed_within(1000)) << lines;
  }
  // Chunked itself still frames a body: an empty one, then the next request on the connection.
  auto client = TlsClient::connect(server_->port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->write(
      "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
      smuggled));
  std::string answers;
  for (int i = 0; i < 50 && answers.find("HTTP/1.1 200") == std::string::npos; ++i) {
    answers += client->read_some(100);
  }
  EXPECT_EQ(answers.rfind("HTTP/1.1 405", 0), 0u) << answers.substr(0, 40);
  EXPECT_NE(answers.find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(WebServerTest, PacketsGoOutWithTheirPeerAndAcksComeBack) {
  start();
  auto client = stream_client();
  ASSERT_TRUE(client);
  std::string packet(16 + 4 * 480, '\0');
  packet[3] = 7;
  ASSERT_TRUE(client->send_frame(kOpBinary, packet));
  ASSERT_TRUE(client->send_frame(kOpBinary, "abc"));  // not a packet: the receive path decides
  ASSERT_TRUE(eventually([&] { return packets_.size() == 2; }));
  WebPeer peer;
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(packets_[0].bytes, packet);
    EXPECT_EQ(packets_[1].bytes, "abc");
    peer = packets_[0].peer;
  }
  EXPECT_NE(peer.connection, 0u);
  ASSERT_EQ(peer.address.ss_family, AF_INET6);  // dual stack: IPv4 arrives mapped
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer.address);
  EXPECT_TRUE(IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr));

  const std::uint8_t ack[4] = {0, 0, 1, 0xe0};
  server_->send_ack(peer.connection, ack);
  server_->send_ack(peer.connection + 1000, ack);  // no such connection: dropped quietly
  const auto frame = client->read_frame(3000);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->opcode, kOpBinary);
  EXPECT_EQ(frame->payload, std::string("\x00\x00\x01\xe0", 4));
  EXPECT_EQ(server_->counters().packets.load(), 2u);
}

TEST_F(WebServerTest, TextMessagesNameThePhone) {
  start();
  auto client = stream_client();
  ASSERT_TRUE(client);
  const char* bad[] = {"not json", "{\"phone\":\"0\",\"name\":\"Zero\"}",
                       "{\"phone\":\"12g4\",\"name\":\"Hex\"}", "{\"phone\":\"1234\"}",
                       "{\"phone\":\"1234\",\"name\":\"\"}", "[1,2]",
                       "{\"phone\":\"11112222333344445\",\"name\":\"Long\"}"};
  for (const char* text : bad) {
    ASSERT_TRUE(client->send_frame(kOpText, text));
  }
  ASSERT_TRUE(client->send_frame(kOpText, "{\"phone\":\"89abcdef01234567\",\"name\":\"Anna\"}"));
  ASSERT_TRUE(eventually([&] { return names_.size() == 1; }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(names_.size(), 1u);
  EXPECT_EQ(names_[0].first, 0x89abcdef01234567u);
  EXPECT_EQ(names_[0].second, "Anna");
  EXPECT_EQ(server_->counters().bad_text.load(), std::size(bad));
}

TEST_F(WebServerTest, OversizeMessagesCloseTheConnection) {
  start();
  auto client = stream_client();
  ASSERT_TRUE(client);
  // Largest allowed message, in three fragments, then one byte more in a single frame.
  const std::string part(kMaxWebMessageBytes / 4, 'x');
  ASSERT_TRUE(client->send_frame(kOpBinary, part, false));
  ASSERT_TRUE(client->send_frame(0, part + part, false));
  ASSERT_TRUE(client->send_frame(0, part, true));
  ASSERT_TRUE(eventually([&] { return packets_.size() == 1; }));
  EXPECT_EQ(packets_.back().bytes.size(), kMaxWebMessageBytes);
  ASSERT_TRUE(client->send_frame(kOpBinary, std::string(kMaxWebMessageBytes + 1, 'y')));
  EXPECT_TRUE(client->stream_ends_within(5000));
  EXPECT_EQ(server_->counters().oversize.load(), 1u);
  EXPECT_EQ(packets_.size(), 1u);
  // The server goes on serving.
  EXPECT_TRUE(stream_client());
}

// RFC 6455 framing errors close the connection that sent them, and only that one.
TEST_F(WebServerTest, MalformedFramesCloseOnlyTheirConnection) {
  start();
  auto good = stream_client();
  ASSERT_TRUE(good);
  const std::string bad_frames[] = {
      std::string("\xf2\x81\x00\x00\x00\x00\x00", 7),  // reserved bits set
      std::string("\x83\x80\x00\x00\x00\x00", 6),      // reserved opcode
      std::string("\x89\xfe\x01\x00\x00\x00\x00\x00", 8),  // control frame over 125 bytes
      std::string("\x82\x10" "0123456789abcdef", 18),   // a client's frame without a mask
  };
  for (const std::string& frame : bad_frames) {
    auto client = stream_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->write(frame));
    EXPECT_TRUE(client->stream_ends_within(5000)) << "frame " << &frame - bad_frames;
  }
  ASSERT_TRUE(good->send_frame(kOpBinary, std::string(16, '\1')));
  // Only the good stream's packet: nothing of the bad frames was handed on.
  ASSERT_TRUE(eventually([&] { return packets_.size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_->counters().packets.load(), 1u);
  ASSERT_TRUE(good->send_frame(kOpClose, std::string("\x03\xe8", 2)));
  EXPECT_TRUE(good->stream_ends_within(5000));
}

// The close code of the server's close frame, 0 for one without a code, none without a close.
std::optional<int> close_code(TlsClient& client, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto frame = client.read_frame(100);
    if (!frame) continue;
    if (frame->opcode != kOpClose) continue;
    if (frame->payload.size() < 2) return 0;
    return (static_cast<std::uint8_t>(frame->payload[0]) << 8) |
           static_cast<std::uint8_t>(frame->payload[1]);
  }
  return std::nullopt;
}

// A close code outside those RFC 6455 lets an endpoint send, and a 64-bit length with its top
// bit set, fail the connection at once with a protocol error (1002): the library of the
// stream takes both. The frames also come in pieces cut anywhere, the close code's two bytes
// included.
TEST_F(WebServerTest, CloseCodesAndLengthsOutsideTheProtocolCloseWith1002) {
  start(60);
  const auto close_frame = [](int code) {
    return TlsClient::masked_frame(kOpClose, std::string{static_cast<char>(code >> 8),
                                                         static_cast<char>(code & 0xff)});
  };
  std::string close_like;
  for (int i = 0; i < 100; ++i) close_like += "\x88\x02\x13";  // each byte unmasked below
  const std::string after_others =
      TlsClient::masked_frame(9, "\x88\x02\x13\x88") + TlsClient::masked_frame(kOpBinary, close_like);
  // The header alone: the server must not wait for any of the payload it announces.
  const std::string huge = std::string("\x82\xff\x80\0\0\0\0\0\0\x10", 10) + "mask";
  const struct {
    const char* what;
    std::string frame;
    std::size_t piece;  // bytes per write, 0 for all at once
    int answer;
  } cases[] = {
      {"1000", close_frame(1000), 0, 1000},
      {"3000", close_frame(3000), 0, 3000},
      {"4999", close_frame(4999), 0, 4999},
      {"4999 a byte at a time", close_frame(4999), 1, 4999},
      {"5000", close_frame(5000), 0, 1002},
      {"5000 a byte at a time", close_frame(5000), 1, 1002},
      {"5119 a byte at a time", close_frame(5119), 1, 1002},
      {"65535", close_frame(65535), 0, 1002},
      {"1004", close_frame(1004), 0, 1002},
      {"999", close_frame(999), 0, 1002},
      {"a length with its top bit set", huge, 0, 1002},
      {"that length a byte at a time", huge, 1, 1002},
      // Frames before the close are followed, not screened: a ping, and a message of 300 bytes
      // (a 16-bit length) that look like close frames with a code of 5000.
      {"5000 after a ping and a message", after_others + close_frame(5000), 0, 1002},
      {"those a byte at a time", after_others + close_frame(5000), 1, 1002},
  };
  for (const auto& c : cases) {
    auto client = stream_client();
    ASSERT_TRUE(client) << c.what;
    const std::size_t step = c.piece == 0 ? c.frame.size() : c.piece;
    for (std::size_t at = 0; at < c.frame.size(); at += step) {
      ASSERT_TRUE(client->write(c.frame.substr(at, step))) << c.what;
      if (c.piece != 0) std::this_thread::sleep_for(5ms);  // a TLS record and a read each
    }
    EXPECT_EQ(close_code(*client, 5000), std::optional(c.answer)) << c.what;
    EXPECT_TRUE(client->closed_within(5000)) << c.what;
  }
  // The two messages came through whole, and nothing else did.
  ASSERT_TRUE(eventually([&] { return packets_.size() == 2; }));
  EXPECT_EQ(packets_[0].bytes, close_like);
  EXPECT_EQ(packets_[1].bytes, close_like);
  EXPECT_EQ(server_->counters().packets.load(), 2u);
  EXPECT_TRUE(stream_client());
}

// A page of another site, in a browser that once trusted our certificate, must not stream: the
// upgrade's Origin has to name the host the browser asked for, over https. Programs send none.
TEST_F(WebServerTest, UpgradesFromAnotherSitesPageAreRefused) {
  start();
  const struct {
    const char* headers;
    bool accepted;
  } cases[] = {
      {"", true},
      {"Origin: https://localhost\r\n", true},
      {"Origin: https://LocalHost\r\n", true},
      {"Origin: https://evil.example\r\n", false},
      {"Origin: http://localhost\r\n", false},
      {"Origin: https://localhost:8443\r\n", false},
      {"Origin: https://localhost.evil.example\r\n", false},
      {"Origin: null\r\n", false},
  };
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    auto client = TlsClient::connect(server_->port());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->upgrade("/stream", c.headers), c.accepted) << c.headers;
    refused += c.accepted ? 0 : 1;
  }
  EXPECT_EQ(server_->counters().foreign_origin.load(), refused);
  EXPECT_EQ(server_->counters().connections.load(), std::size(cases) - refused);
}

// RFC 6455: a text message is UTF-8; one that is not closes the connection, and nothing of it
// is handed on.
TEST_F(WebServerTest, TextThatIsNotUtf8ClosesTheConnection) {
  start();
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"bytes that are no UTF-8", "\xff\xfe"},
      {"a name with a UTF-16 surrogate", "{\"phone\":\"1\",\"name\":\"\xed\xa0\x80\"}"},
      {"a character cut short", "{\"phone\":\"1\",\"name\":\"\xe2\x82\"}"},
      {"an overlong slash", "{\"phone\":\"1\",\"name\":\"\xc0\xaf\"}"},
  };
  for (const auto& c : cases) {
    auto client = stream_client();
    ASSERT_TRUE(client) << c.what;
    ASSERT_TRUE(client->send_frame(kOpText, c.text)) << c.what;
    EXPECT_TRUE(client->stream_ends_within(5000)) << c.what;
  }
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(names_.empty());
  EXPECT_EQ(server_->counters().bad_text.load(), 0u);
}

// Idle and half-finished connections, re-opened as the server closes them, never keep a new
// browser out, and a stream that is already running is never the one closed.
TEST_F(WebServerTest, ACrowdOfIdleConnectionsKeepsNoBrowserOut) {
  // Both ends of the crowd live in this one process: room for the clients' descriptors beside
  // the server's table, where the hard limit allows it.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kBothEnds = 4 * kWebConnectionTable;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < kBothEnds &&
      (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= kBothEnds)) {
    limit.rlim_cur = kBothEnds;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  // A handshake limit longer than the test: only making room can let the browser in.
  start(/*idle_timeout_s=*/60, /*handshake_timeout_s=*/60);
  auto streaming = stream_client();
  ASSERT_TRUE(streaming);
  // More than the table holds: the oldest idle ones are closed to make room.
  std::vector<int> idle;
  for (std::size_t i = 0; i < kWebConnectionTable + 200; ++i) {
    const int fd = test::connect_tcp(server_->port());
    if (fd < 0) break;  // the test's own descriptors ran out; what is open still counts
    idle.push_back(fd);
  }
  ASSERT_GE(idle.size(), 500u);
  // Requests that stop half-way, each holding a header table: more of them than streams.
  std::vector<std::unique_ptr<TlsClient>> half;
  for (std::size_t i = 0; i < 3 * kMaxWebConnections; ++i) {
    auto client = TlsClient::connect(server_->port());
    if (client && client->write("GET / HT")) half.push_back(std::move(client));
  }
  const auto began = std::chrono::steady_clock::now();
  auto page = TlsClient::connect(server_->port());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->http_get("/").rfind("HTTP/1.1 200", 0), 0u);
  auto joining = stream_client();
  EXPECT_TRUE(joining);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  ASSERT_TRUE(streaming->send_frame(kOpBinary, std::string(16, '\2')));
  EXPECT_TRUE(eventually([&] { return packets_.size() == 1; }));
  // The table filled and made room (the server takes the queued connections in its own time).
  if (idle.size() > kWebConnectionTable) {
    EXPECT_TRUE(eventually([&] { return server_->counters().evicted.load() > 0; }))
        << "no connection was closed to make room";
  }
  for (const int fd : idle) ::close(fd);
}

TEST_F(WebServerTest, AtMostSixteenStreamsAtOnce) {
  start();
  std::vector<std::unique_ptr<TlsClient>> clients;
  for (std::size_t i = 0; i < kMaxWebConnections; ++i) {
    clients.push_back(stream_client());
    ASSERT_TRUE(clients.back()) << i;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(stream_client()) << i;
  }
  EXPECT_EQ(server_->counters().refused.load(), 3u);
  EXPECT_EQ(server_->counters().connections.load(), kMaxWebConnections);
  // The page still loads meanwhile, and a place frees up when a stream ends.
  auto page = TlsClient::connect(server_->port());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->http_get("/").rfind("HTTP/1.1 200", 0), 0u);
  clients.pop_back();
  EXPECT_TRUE(eventually([&] {
    auto again = TlsClient::connect(server_->port());
    return again && again->upgrade();
  }));
}

TEST_F(WebServerTest, SilentAndSlowClientsAreClosed) {
  start(/*idle_timeout_s=*/2, /*handshake_timeout_s=*/2);
  const auto started = std::chrono::steady_clock::now();
  auto idle = stream_client();
  ASSERT_TRUE(idle);
  const int silent_tcp = test::connect_tcp(server_->port());  // never says hello
  ASSERT_GE(silent_tcp, 0);
  auto slow = TlsClient::connect(server_->port());  // headers a byte at a time
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->write("GET / HTTP/1.1\r\n"));
  bool slow_closed = false;
  for (int i = 0; i < 40 && !slow_closed; ++i) {
    slow_closed = !slow->write("X") || slow->closed_within(250);
  }
  EXPECT_TRUE(slow_closed);
  EXPECT_TRUE(test::tcp_closed_within(silent_tcp, 8000));
  ::close(silent_tcp);
  EXPECT_TRUE(idle->stream_ends_within(8000));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1500ms);
  // The server counts the idle close when its read ends, a moment after the client sees it.
  EXPECT_TRUE(eventually([&] { return server_->counters().idle_closed.load() == 1; }))
      << server_->counters().idle_closed.load() << " idle closes";
  EXPECT_EQ(server_->counters().idle_closed.load(), 1u);
}

TEST_F(WebServerTest, APortInUseIsReported) {
  start();
  auto second = WebServer::start({
      .port = server_->port(),
      .certificate_path = files_.certificate.string(),
      .key_path = files_.key.string(),
      .on_packet = {},
      .on_name = {},
  });
  ASSERT_TRUE(std::holds_alternative<WebServer::StartFailure>(second));
  EXPECT_EQ(std::get<WebServer::StartFailure>(second).error_number, EADDRINUSE);
  // A key that is missing is reported too (one server at a time, as in the program).
  server_.reset();
  auto no_key = WebServer::start({
      .port = 0,
      .certificate_path = files_.certificate.string(),
      .key_path = (directory_ / "missing.pem").string(),
      .on_packet = {},
      .on_name = {},
  });
  ASSERT_TRUE(std::holds_alternative<WebServer::StartFailure>(no_key));
  EXPECT_EQ(std::get<WebServer::StartFailure>(no_key).error_number, 0);
}

// A FIFO where the key or the certificate should be is reported, never waited on.
TEST_F(WebServerTest, AFifoForTheKeyOrCertificateDoesNotHoldTheStart) {
  const auto fifo = directory_ / "fifo.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string certificate;
    std::string key;
  } cases[] = {{files_.certificate.string(), fifo.string()}, {fifo.string(), files_.key.string()}};
  for (const auto& c : cases) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto failed = std::make_shared<std::atomic<bool>>(false);
    std::thread([c, done, failed] {
      auto started = WebServer::start({.port = 0,
                                       .certificate_path = c.certificate,
                                       .key_path = c.key,
                                       .on_packet = {},
                                       .on_name = {}});
      failed->store(std::holds_alternative<WebServer::StartFailure>(started));
      done->store(true);
    }).detach();  // left behind only when it hangs, which fails the test
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(done->load()) << "start still waiting on the FIFO for " << c.key;
    EXPECT_TRUE(failed->load());
  }
}

}  // namespace
}  // namespace corvella
