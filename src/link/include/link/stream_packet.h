// The phones' stream packet and the receiver's acknowledgement, decoded and composed side by
// side. A packet is a 16-byte header in network (big-endian) order: the first sample's index
// (u32), the sample rate (u32) and the phone id (u64); then the samples as little-endian 32-bit
// floats. An acknowledgement is a packet's first four bytes: its sample index, big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/units.h"

namespace corvella {

inline constexpr std::size_t kPacketHeaderSize = 16;
inline constexpr std::size_t kSampleBytes = 4;
// The largest datagram read: one more byte could not be told from a truncated one.
inline constexpr std::size_t kMaxDatagramSize = 65536;
static_assert(kPacketHeaderSize + kSampleBytes * kMaxPacketSamples == kMaxDatagramSize,
              "the largest packet fills the largest datagram");
inline constexpr std::size_t kAckSize = 4;

struct PacketHeader {
  std::uint32_t sample_index = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t phone_id = 0;
};

PacketHeader decode_header(std::span<const std::uint8_t, kPacketHeaderSize> bytes);
void encode_header(const PacketHeader& header, std::span<std::uint8_t, kPacketHeaderSize> out);

// Decodes the whole samples of `payload` into `out` through limit_sample (a NaN becomes
// silence, anything beyond the sample limit is clipped). Returns the sample count; `out` must
// hold payload.size() / 4 samples.
std::size_t decode_samples(std::span<const std::uint8_t> payload, std::span<float> out);
// Encodes `samples` into `out`, which must hold 4 bytes per sample.
void encode_samples(std::span<const float> samples, std::span<std::uint8_t> out);

// The packet of `header` and `samples` in `out` (which must hold 16 + 4 n bytes); returns the
// packet's size.
std::size_t compose_packet(const PacketHeader& header, std::span<const float> samples,
                           std::span<std::uint8_t> out);
// The same in a new buffer.
std::vector<std::uint8_t> compose_packet(const PacketHeader& header,
                                         std::span<const float> samples);

std::array<std::uint8_t, kAckSize> compose_ack(std::uint32_t sample_index);
std::uint32_t decode_ack(std::span<const std::uint8_t, kAckSize> ack);

}  // namespace corvella
