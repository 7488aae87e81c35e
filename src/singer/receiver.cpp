/*
 * Checks a datagram's header, finds or claims a slot for its phone, then decodes the payload into
 * one reused buffer and passes it to that slot's jitter buffer. A datagram that fails a check or
 * finds no slot is dropped unacknowledged. The sample buffer, warning flag and acknowledgement
 * time have no lock here, so calls to handle_datagram must not overlap. The settings store is
 * shared and is read under its mutex.
 */
#include "singer/receiver.h"

#include <mutex>
#include <string>

#include "base/number_text.h"
#include "base/write_all.h"
#include "settings/settings_store.h"
#include "singer/phone_settings.h"
#include "singer/slots.h"

namespace corvella {

namespace {

std::string assignment_line(std::uint64_t phone_id, std::uint64_t slot_index,
                            const std::string& address, const VoiceSettingsValues& settings) {
  // gateOn is a float used as a switch: above 0.5 reads as "on".
  return "phone " + phone_hex(phone_id) + " → slot " + std::to_string(slot_index) + " from " +
         address + ": volume " + shortest_text(settings.volume) + " dB, auto-level " +
         shortest_text(settings.level) + ", filter " + (settings.gateOn > 0.5f ? "on" : "off") +
         " " + shortest_text(settings.gate) + " dB, reverb " + shortest_text(settings.reverb) +
         "\n";
}

}  // namespace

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
  // A datagram holding only a header still claims or refreshes a slot, but gets no
  // acknowledgement.
  if (slot == nullptr || datagram.size() == kPacketHeaderSize) {
    return;
  }
  const auto payload = datagram.subspan(kPacketHeaderSize);
  const std::size_t count = decode_samples(payload, *samples_);
  slot->jitter.write_packet(header.sample_index, std::span<const float>(samples_->data(), count),
                            now_s);
  // Records the bytes as received, after the jitter buffer has the samples, so a slow write cannot
  // delay them.
  if (slot->slot_index == 0 && setup_.record_file.valid()) {
    record(payload);
  }
  acknowledge(datagram, source, now_s);
}

bool Receiver::accept_stream(const PacketHeader& header) {
  // Id 0 marks a free slot, so a phone using it would match any unassigned one.
  if (header.sample_rate == kStreamRate && header.phone_id != 0) {
    return true;
  }
  if (!warned_) {
    warned_ = true;
    setup_.print_line("ignoring stream at " + std::to_string(header.sample_rate) + " Hz (need " +
                      std::to_string(kStreamRate) + ")\n");
  }
  return false;
}

SingerSlot* Receiver::slot_for(std::uint64_t phone_id, std::uint64_t now_ms,
                               const SourceAddress& source) {
  SingerSlot* slot = setup_.slots->find_slot(phone_id, now_ms);
  if (slot == nullptr) {
    return nullptr;
  }
  // A different id means the slot is free or its phone fell silent: last seen at 1000 ms, it can
  // be taken from 31001 ms.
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
    // Held only for the load, so printing happens outside the lock.
    std::lock_guard lock(setup_.store->mutex());
    settings = load_voice_settings(*setup_.store, phone_id);
  }
  // Overrides the volume for this assignment only; the stored value is untouched.
  if (setup_.gain_db) {
    settings.volume = *setup_.gain_db;
  }
  const std::string address = source_address_text(source);
  slot.settings.store(settings);
  slot.address.set(address);
  // Release: whoever sees the new phone id also sees the settings stored above.
  slot.phone_id.store(phone_id, std::memory_order_release);
  setup_.print_line(assignment_line(phone_id, slot.slot_index, address, settings));
  slot.last_seen_ms.store(now_ms, std::memory_order_relaxed);
}

void Receiver::record(std::span<const std::uint8_t> payload) {
  // A failed write loses the payload for the file; the stream goes on.
  write_all(setup_.record_file.get(), payload);
}

void Receiver::acknowledge(std::span<const std::uint8_t> datagram, const SourceAddress& source,
                           double now_s) {
  // After an acknowledgement at 1.00 s, a packet at 1.04 s gets none and one at 1.06 s does.
  if (now_s - last_ack_s_ < kAckIntervalS) {
    return;
  }
  setup_.send_ack(datagram.first<kAckSize>(), source);
  last_ack_s_ = now_s;
}

}  // namespace corvella
