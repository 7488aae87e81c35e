/*
 * Pins the wire format of stream packets and acks by comparing composed and decoded values with
 * literal bytes. A packet is a 16-byte big-endian header of sample index, sample rate and phone
 * id, followed by little-endian 32-bit float samples. Encoding is checked against fixed bytes as
 * well as by decoding it again, so a matching mistake on both sides cannot pass. The text form of
 * source addresses is covered too.
 */
#include "link/stream_packet.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "link/source_address.h"
#include "source_addresses.h"

namespace corvella {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ipv4;
using testing::ipv6;

// All eight bytes differ, so a swapped or reversed byte shows up in the comparison.
constexpr std::uint64_t kPhone = 0x0123456789abcdef;

TEST(PacketFormat, DecodesTheHeaderBigEndian) {
  const Bytes bytes = {0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0xbb, 0x80,
                       0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const PacketHeader decoded = decode_header(std::span<const std::uint8_t, 16>(bytes.data(), 16));
  EXPECT_EQ(decoded.sample_index, 480u);
  EXPECT_EQ(decoded.sample_rate, 48000u);
  EXPECT_EQ(decoded.phone_id, kPhone);
}

TEST(PacketFormat, DecodesSamplesLittleEndianAndNeutralisesNonsense) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> sent = {0.5f, -0.25f, nan, inf, -inf, 1e30f, -1e30f, 3.0f};
  // NaN becomes silence and values beyond 16 in magnitude are clamped to it, infinities included;
  // 3.0 is within range and passes unchanged.
  const std::vector<float> expected = {0.5f, -0.25f, 0.0f, 16.0f, -16.0f, 16.0f, -16.0f, 3.0f};
  Bytes payload = compose_packet({0, kStreamRate, 1}, sent);
  payload.erase(payload.begin(), payload.begin() + kPacketHeaderSize);
  payload.insert(payload.end(), {0xaa, 0xbb});  // half a sample: not decoded
  // The payload is 8 * 4 + 2 = 34 bytes, and 34 / 4 rounds down to 8 cells, one for each whole
  // sample.
  std::vector<float> out(payload.size() / 4, -1.0f);
  ASSERT_EQ(decode_samples(payload, out), sent.size());
  EXPECT_EQ(out, expected);
}

TEST(SourceAddress, Texts) {
  // An IPv4-mapped address prints as plain IPv4. Where two zero runs are equally long, the first
  // is shortened, as in 2001:db8::1:0:0:1.
  const std::pair<SourceAddress, std::string> cases[] = {
      {ipv4("192.168.1.20"), "192.168.1.20"},
      {ipv6("::ffff:10.0.0.7"), "10.0.0.7"},
      {ipv6("fe80:0:0:0:0:0:0:1"), "fe80::1"},
      {ipv6("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1"},
      {ipv6("::1"), "::1"},
  };
  for (const auto& [source, text] : cases) {
    EXPECT_EQ(source_address_text(source), text);
  }
}

TEST(PacketFormat, ComposesWhatItDecodesByteForByte) {
  const std::vector<float> samples = {0.5f, -1.0f, 3.0f};
  const Bytes bytes = compose_packet({480, 48000, kPhone}, samples);
  // From the 17th byte on come the samples: 0.5 is 0x3f000000, stored as 00 00 00 3f, then -1.0
  // (0xbf800000) and 3.0 (0x40400000).
  const Bytes expected = {0x00, 0x00, 0x01, 0xe0, 0x00, 0x00, 0xbb, 0x80, 0x01, 0x23, 0x45,
                          0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x00, 0x00, 0x3f, 0x00, 0x00,
                          0x80, 0xbf, 0x00, 0x00, 0x40, 0x40};
  EXPECT_EQ(bytes, expected);

  const PacketHeader header = decode_header(std::span(bytes).first<kPacketHeaderSize>());
  EXPECT_EQ(header.sample_index, 480u);
  EXPECT_EQ(header.sample_rate, 48000u);
  EXPECT_EQ(header.phone_id, kPhone);
  std::vector<float> decoded(samples.size());
  ASSERT_EQ(decode_samples(std::span(bytes).subspan(kPacketHeaderSize), decoded), samples.size());
  EXPECT_EQ(decoded, samples);
}

TEST(PacketFormat, TheLargestPacketFillsTheLargestDatagram) {
  const std::vector<float> samples(kMaxPacketSamples, 0.25f);
  // The extra byte is a sentinel that a write past the packet's end would change.
  std::vector<std::uint8_t> datagram(kMaxDatagramSize + 1, 0xee);
  EXPECT_EQ(compose_packet({1, 48000, 2}, samples, datagram), kMaxDatagramSize);
  EXPECT_EQ(datagram[kMaxDatagramSize], 0xee) << "nothing written past the packet";
}

TEST(AckFormat, IsTheSampleIndexBigEndianAsThePacketStarts) {
  const auto ack = compose_ack(0x01020304);
  EXPECT_EQ(ack, (std::array<std::uint8_t, kAckSize>{0x01, 0x02, 0x03, 0x04}));
  EXPECT_EQ(decode_ack(ack), 0x01020304u);
  // With no samples the packet is its header alone, and its first four bytes must equal the ack.
  const Bytes packet = compose_packet({0x01020304, 48000, 9}, {});
  EXPECT_TRUE(std::equal(ack.begin(), ack.end(), packet.begin()));
}

}  // namespace
}  // namespace corvella
