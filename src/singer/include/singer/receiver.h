// The receiver: phone datagrams in, slots assigned, samples buffered, slot 0 recorded, acks out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "link/receive_loop.h"
#include "link/source_address.h"
#include "link/stream_packet.h"

namespace corvella {

class SettingsStore;
class SlotTable;
struct SingerSlot;

// Acknowledgements go to a phone at most this often.
constexpr double kAckIntervalS = 0.05;

// Where a phone's datagram becomes samples in its slot: the slot is found or assigned (with
// the phone's saved settings and the assignment line), the samples go to the slot's jitter
// buffer, slot 0's payloads are recorded, and the phone is acknowledged.
class Receiver final : public DatagramSink {
 public:
  using AckSend = std::function<void(std::span<const std::uint8_t, kAckSize> ack,
                                     const SourceAddress& to)>;
  using LinePrint = std::function<void(std::string_view line)>;

  struct Setup {
    std::shared_ptr<SlotTable> slots;
    SettingsStore* store = nullptr;  // the phones' saved settings
    std::optional<float> gain_db;    // replaces every newly slotted phone's volume
    UniqueFd record_file;            // slot 0's payloads are appended when valid
    AckSend send_ack;
    LinePrint print_line;            // gets whole lines, line feed included
  };

  explicit Receiver(Setup setup);

  void handle_datagram(std::span<const std::uint8_t> datagram, const SourceAddress& source,
                       double now_s, std::uint64_t now_ms) override;

 private:
  bool accept_stream(const PacketHeader& header);
  SingerSlot* slot_for(std::uint64_t phone_id, std::uint64_t now_ms, const SourceAddress& source);
  void assign(SingerSlot& slot, std::uint64_t phone_id, std::uint64_t now_ms,
              const SourceAddress& source);
  void record(std::span<const std::uint8_t> payload);
  void acknowledge(std::span<const std::uint8_t> datagram, const SourceAddress& source,
                   double now_s);

  Setup setup_;
  std::unique_ptr<std::array<float, kMaxPacketSamples>> samples_;
  double last_ack_s_ = 0.0;
  bool warned_ = false;
};

}  // namespace corvella
