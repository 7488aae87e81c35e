#include "app/receiver.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "app/console.h"
#include "settings/settings_store.h"
#include "singer/program_clock.h"
#include "singer/slots.h"

namespace corvella {

namespace {

std::uint32_t load_big_endian_32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

std::uint32_t load_little_endian_32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
         (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

float safe_sample(float value) {
  if (!std::isfinite(value)) {
    return 0.0f;
  }
  return std::clamp(value, -kSampleMagnitudeLimit, kSampleMagnitudeLimit);
}

// Shortest text that reads back to the same float ("6", "-50", "0.6").
std::string shortest_text(float value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string assignment_line(std::uint64_t phone_id, std::uint64_t slot_index,
                            const std::string& address, const VoiceSettingsValues& settings) {
  return "phone " + phone_hex(phone_id) + " → slot " + std::to_string(slot_index) + " from " +
         address + ": volume " + shortest_text(settings.volume) + " dB, auto-level " +
         shortest_text(settings.level) + ", filter " + (settings.gateOn > 0.5f ? "on" : "off") +
         " " + shortest_text(settings.gate) + " dB, reverb " + shortest_text(settings.reverb) +
         "\n";
}

}  // namespace

PacketHeader decode_header(std::span<const std::uint8_t, kPacketHeaderSize> bytes) {
  PacketHeader header;
  header.sample_index = load_big_endian_32(bytes.data());
  header.sample_rate = load_big_endian_32(bytes.data() + 4);
  header.phone_id = (std::uint64_t{load_big_endian_32(bytes.data() + 8)} << 32) |
                    load_big_endian_32(bytes.data() + 12);
  return header;
}

std::size_t decode_samples(std::span<const std::uint8_t> payload, std::span<float> out) {
  const std::size_t count = payload.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = safe_sample(std::bit_cast<float>(load_little_endian_32(payload.data() + 4 * i)));
  }
  return count;
}

std::string source_address_text(const SourceAddress& source) {
  char text[INET6_ADDRSTRLEN] = {};
  if (source.storage.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(source.storage);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return text;
  }
  if (source.storage.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(source.storage);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
  }
  return {};
}

Receiver::Receiver(Setup setup)
    : setup_(std::move(setup)),
      samples_(std::make_unique<std::array<float, kMaxPacketSamples>>()) {}

void Receiver::handle_datagram(std::span<const std::uint8_t> datagram,
                               const SourceAddress& source, double now_s, std::uint64_t now_ms) {
  if (datagram.size() < kPacketHeaderSize) {
    return;
  }
  const PacketHeader header = decode_header(datagram.first<kPacketHeaderSize>());
  if (!accept_stream(header)) {
    return;
  }
  SingerSlot* slot = slot_for(header.phone_id, now_ms, source);
  if (slot == nullptr || datagram.size() == kPacketHeaderSize) {
    return;
  }
  const auto payload = datagram.subspan(kPacketHeaderSize);
  const std::size_t count = decode_samples(payload, *samples_);
  slot->jitter.write_packet(header.sample_index, std::span<const float>(samples_->data(), count),
                            now_s);
  if (slot->slot_index == 0 && setup_.record_file.valid()) {
    record(payload);
  }
  acknowledge(datagram, source, now_s);
}

bool Receiver::accept_stream(const PacketHeader& header) {
  if (header.sample_rate == kRequiredStreamRate && header.phone_id != 0) {
    return true;
  }
  if (!warned_) {
    warned_ = true;
    setup_.print_line("ignoring stream at " + std::to_string(header.sample_rate) + " Hz (need " +
                      std::to_string(kRequiredStreamRate) + ")\n");
  }
  return false;
}

SingerSlot* Receiver::slot_for(std::uint64_t phone_id, std::uint64_t now_ms,
                               const SourceAddress& source) {
  SingerSlot* slot = setup_.slots->find_slot(phone_id, now_ms);
  if (slot == nullptr) {
    return nullptr;
  }
  if (slot->phone_id.load(std::memory_order_relaxed) == phone_id) {
    slot->last_seen_ms.store(now_ms, std::memory_order_relaxed);
  } else {
    assign(*slot, phone_id, now_ms, source);
  }
  return slot;
}

void Receiver::assign(SingerSlot& slot, std::uint64_t phone_id, std::uint64_t now_ms,
                      const SourceAddress& source) {
  slot.jitter.restart_stream();
  VoiceSettingsValues settings;
  {
    std::lock_guard lock(setup_.store->mutex());
    settings = load_voice_settings(*setup_.store, phone_id);
  }
  if (setup_.gain_db) {
    settings.volume = *setup_.gain_db;
  }
  const std::string address = source_address_text(source);
  slot.settings.store(settings);
  // Release: whoever sees the new phone id also sees the settings stored above.
  slot.phone_id.store(phone_id, std::memory_order_release);
  setup_.print_line(assignment_line(phone_id, slot.slot_index, address, settings));
  slot.last_seen_ms.store(now_ms, std::memory_order_relaxed);
}

void Receiver::record(std::span<const std::uint8_t> payload) {
  std::size_t written = 0;
  while (written < payload.size()) {
    const ssize_t result =
        ::write(setup_.record_file.get(), payload.data() + written, payload.size() - written);
    if (result < 0 && errno == EINTR) {
      continue;
    }
    if (result <= 0) {
      return;  // the payload is lost for the file; the stream goes on
    }
    written += static_cast<std::size_t>(result);
  }
}

void Receiver::acknowledge(std::span<const std::uint8_t> datagram, const SourceAddress& source,
                           double now_s) {
  if (now_s - last_ack_s_ < kAckIntervalS) {
    return;
  }
  setup_.send_ack(datagram.first<kAckSize>(), source);
  last_ack_s_ = now_s;
}

void run_receiver_loop(UniqueFd socket, std::shared_ptr<SlotTable> slots,
                       std::optional<float> gain_db, UniqueFd record_file) {
  const int fd = socket.get();
  Receiver receiver({
      .slots = std::move(slots),
      .store = &SettingsStore::instance(),
      .gain_db = gain_db,
      .record_file = std::move(record_file),
      .send_ack =
          [fd](std::span<const std::uint8_t, kAckSize> ack, const SourceAddress& to) {
            // A failed send is not retried: the phone only uses acks as a liveness hint.
            ::sendto(fd, ack.data(), ack.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&to.storage), to.length);
          },
      .print_line = print_out,
  });
  std::vector<std::uint8_t> buffer(kReceiveBufferSize);
  for (;;) {
    SourceAddress source;
    source.length = sizeof source.storage;
    const ssize_t received = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                        reinterpret_cast<sockaddr*>(&source.storage),
                                        &source.length);
    if (received < 0) {
      continue;
    }
    if (source.storage.ss_family != AF_INET && source.storage.ss_family != AF_INET6) {
      continue;
    }
    const double now_s = program_clock::now_s();
    const std::uint64_t now_ms = program_clock::now_ms();
    receiver.handle_datagram(
        std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(received)), source,
        now_s, now_ms);
  }
}

}  // namespace corvella
