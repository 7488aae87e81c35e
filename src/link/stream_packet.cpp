/*
 * Converts stream packets and acks between bytes and values. A packet is a header of big-endian
 * integers followed by little-endian float samples, so the two halves need different load and
 * store helpers. Composing writes the header first and the samples right behind it; the vector
 * overload sizes its buffer and leaves the work to the span overload. The helpers build values by
 * shifting, so the result is the same on a host of either byte order.
 */
#include "link/stream_packet.h"

#include <bit>

namespace corvella {

namespace {

std::uint32_t load_big_endian_32(const std::uint8_t* bytes) {
  // Each byte is widened before the shift: left as a promoted signed int, a byte of 0x80 or more
  // shifted by 24 would reach the sign bit. The bytes 00 00 BB 80 give 48000.
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t load_little_endian_32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
         (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

void store_big_endian_32(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
}

void store_little_endian_32(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace

PacketHeader decode_header(std::span<const std::uint8_t, kPacketHeaderSize> bytes) {
  PacketHeader header;
  header.sample_index = load_big_endian_32(bytes.data());
  header.sample_rate = load_big_endian_32(bytes.data() + 4);
  // The high half must be 64 bits wide before it moves up by 32; shifting a 32-bit value that far
  // is undefined.
  header.phone_id = (std::uint64_t{load_big_endian_32(bytes.data() + 8)} << 32) |
                    load_big_endian_32(bytes.data() + 12);
  return header;
}

void encode_header(const PacketHeader& header, std::span<std::uint8_t, kPacketHeaderSize> out) {
  store_big_endian_32(header.sample_index, out.data());
  store_big_endian_32(header.sample_rate, out.data() + 4);
  store_big_endian_32(static_cast<std::uint32_t>(header.phone_id >> 32), out.data() + 8);
  store_big_endian_32(static_cast<std::uint32_t>(header.phone_id), out.data() + 12);
}

// Bytes after the last whole sample are ignored. `out` must have room for the returned count, as
// nothing here checks it. Each value passes through limit_sample, which encode_samples does not
// apply.
std::size_t decode_samples(std::span<const std::uint8_t> payload, std::span<float> out) {
  const std::size_t count = payload.size() / kSampleBytes;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = limit_sample(
        std::bit_cast<float>(load_little_endian_32(payload.data() + kSampleBytes * i)));
  }
  return count;
}

void encode_samples(std::span<const float> samples, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    store_little_endian_32(std::bit_cast<std::uint32_t>(samples[i]),
                           out.data() + kSampleBytes * i);
  }
}

std::size_t compose_packet(const PacketHeader& header, std::span<const float> samples,
                           std::span<std::uint8_t> out) {
  // `out` must hold the header and all samples; it may be longer, and the returned size tells how
  // much of it is the packet.
  encode_header(header, out.first<kPacketHeaderSize>());
  encode_samples(samples, out.subspan(kPacketHeaderSize));
  return kPacketHeaderSize + kSampleBytes * samples.size();
}

std::vector<std::uint8_t> compose_packet(const PacketHeader& header,
                                         std::span<const float> samples) {
  std::vector<std::uint8_t> packet(kPacketHeaderSize + kSampleBytes * samples.size());
  compose_packet(header, samples, packet);
  return packet;
}

// The index takes the first four bytes, the same ones decode_ack reads; any others stay zero.
std::array<std::uint8_t, kAckSize> compose_ack(std::uint32_t sample_index) {
  std::array<std::uint8_t, kAckSize> ack{};
  store_big_endian_32(sample_index, ack.data());
  return ack;
}

std::uint32_t decode_ack(std::span<const std::uint8_t, kAckSize> ack) {
  return load_big_endian_32(ack.data());
}

}  // namespace corvella
