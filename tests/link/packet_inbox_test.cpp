/*
 * Posts packets to a PacketInbox and takes them back, first directly on one thread and then
 * through the receive loop. The direct test checks sizes, bytes, sources and refusals. The loop
 * test feeds one sink from both a UDP socket and the inbox, with the loop on a detached thread.
 * The sink's mutex guards the recorded list, which the loop thread fills while the test thread
 * polls it.
 */
#include "link/packet_inbox.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "link/receive_loop.h"
#include "link/stream_socket.h"

namespace corvella {
namespace {

using namespace std::chrono_literals;

SourceAddress browser_source(std::uint64_t connection, std::uint16_t port) {
  SourceAddress source;
  auto& v4 = reinterpret_cast<sockaddr_in&>(source.storage);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  v4.sin_addr.s_addr = htonl(0x0a000005);
  source.length = sizeof v4;
  source.connection = connection;
  return source;
}

TEST(PacketInbox, PacketsComeOutWholeWithTheirSourceAndAFullQueueRefuses) {
  auto inbox = PacketInbox::open();
  ASSERT_TRUE(inbox);
  std::vector<std::uint8_t> buffer(kMaxDatagramSize);
  SourceAddress taken;
  EXPECT_FALSE(inbox->take(buffer, taken));  // nothing waits: no blocking

  // The sizes run from an empty packet, which take() must report as a present result of size 0
  // rather than as nothing waiting, through 16 + 4 * 480 = 1936 bytes, up to the largest allowed.
  const struct {
    std::size_t size;
    std::uint64_t connection;
  } cases[] = {{0, 1}, {3, 2}, {16 + 4 * 480, 3}, {kMaxDatagramSize, 4}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> packet(c.size);
    for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(inbox->post(packet, browser_source(c.connection, 4000)));
    const auto size = inbox->take(buffer, taken);
    ASSERT_TRUE(size) << c.size;
    EXPECT_EQ(*size, c.size);
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buffer.begin()));
    EXPECT_EQ(taken.connection, c.connection);
    EXPECT_EQ(source_address_text(taken), "10.0.0.5");
  }
  // One byte over the limit is refused outright; had it been queued, the drained count below would
  // come out one higher than posted.
  EXPECT_FALSE(inbox->post(std::vector<std::uint8_t>(kMaxDatagramSize + 1), browser_source(5, 1)));

  // Filling the queue ends in a refusal, not a wait.
  const std::vector<std::uint8_t> packet(16 + 4 * 480);
  const auto started = std::chrono::steady_clock::now();
  // The cap ends the loop even if post() never refuses. More than 50 packets of 480 samples, each
  // 10 ms at 48 kHz, means at least 51 * 10 = 510 ms of room.
  int posted = 0;
  while (posted < 1000000 && inbox->post(packet, browser_source(6, 1))) ++posted;
  EXPECT_LT(posted, 1000000);
  EXPECT_GT(posted, 50);  // room for at least half a second of one phone
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  int drained = 0;
  while (inbox->take(buffer, taken)) ++drained;
  // Equal counts show that accepted packets are not lost and that the refused one leaves nothing
  // behind.
  EXPECT_EQ(drained, posted);
}

class RecordingSink : public DatagramSink {
 public:
  void handle_datagram(std::span<const std::uint8_t> datagram, const SourceAddress& source,
                       double, std::uint64_t) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::string(datagram.begin(), datagram.end()), source.connection);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint64_t>> seen;
};

// The loop runs for the life of the process, so what it uses lives as long.
TEST(ReceiveLoop, DatagramsAndInboxPacketsReachTheSameSink) {
  // Function-local statics need no capture, and the objects they point to are never deleted, so
  // the detached thread can go on using them after the test returns.
  static OpenedSocket* opened = new OpenedSocket(open_stream_socket(0));
  ASSERT_TRUE(opened->socket.valid());
  static PacketInbox* inbox = new PacketInbox(*PacketInbox::open());
  static RecordingSink* sink = new RecordingSink;
  std::thread([] { run_receive_loop(opened->socket, *sink, inbox); }).detach();

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(opened->socket.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const std::uint16_t port = ntohs(bound.ss_family == AF_INET6
                                       ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                       : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 3; ++i) {
    const std::string udp = "udp" + std::to_string(i);
    ::sendto(sender, udp.data(), udp.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    const std::string web = "web" + std::to_string(i);
    ASSERT_TRUE(inbox->post(std::span(reinterpret_cast<const std::uint8_t*>(web.data()), web.size()),
                            browser_source(40 + static_cast<std::uint64_t>(i), 1)));
  }
  ::close(sender);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(sink->mutex);
      // The deadline turns a lost packet into a failed size check below instead of an endless
      // wait. Leaving this scope releases the mutex, which must happen before it is locked again
      // after the loop.
      if (sink->seen.size() == 6 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard lock(sink->mutex);
  ASSERT_EQ(sink->seen.size(), 6u);
  std::vector<std::pair<std::string, std::uint64_t>> udp, web;
  // The order between the two inputs is not fixed, so entries are split by first letter and order
  // is checked within each. Socket datagrams carry connection 0, inbox packets the number they
  // were posted with.
  for (const auto& entry : sink->seen) (entry.first[0] == 'u' ? udp : web).push_back(entry);
  EXPECT_EQ(udp, (std::vector<std::pair<std::string, std::uint64_t>>{
                     {"udp0", 0}, {"udp1", 0}, {"udp2", 0}}));
  EXPECT_EQ(web, (std::vector<std::pair<std::string, std::uint64_t>>{
                     {"web0", 40}, {"web1", 41}, {"web2", 42}}));
}

}  // namespace
}  // namespace corvella
