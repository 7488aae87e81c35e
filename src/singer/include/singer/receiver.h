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

#include <sys/socket.h>

#include "app/unique_fd.h"

namespace corvella {

class SettingsStore;
class SlotTable;
struct SingerSlot;

constexpr std::size_t kReceiveBufferSize = 65536;
constexpr std::size_t kPacketHeaderSize = 16;
constexpr std::size_t kMaxPacketSamples = (kReceiveBufferSize - kPacketHeaderSize) / 4;  // 16380
constexpr std::size_t kAckSize = 4;
constexpr std::uint32_t kRequiredStreamRate = 48000;
constexpr double kAckIntervalS = 0.05;
// Incoming samples are clamped to this magnitude (+30 dB over full scale): no microphone
// produces more, and it keeps every float stage of the voice chain far from overflow.
constexpr float kSampleMagnitudeLimit = 32.0f;

struct PacketHeader {
  std::uint32_t sample_index = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t phone_id = 0;
};

// Reads the big-endian header from the first 16 bytes.
PacketHeader decode_header(std::span<const std::uint8_t, kPacketHeaderSize> bytes);

// Decodes the little-endian float samples of `payload` (whole samples only) into `out`;
// a non-finite sample becomes 0, a finite one is clamped to kSampleMagnitudeLimit.
// Returns the sample count. `out` must hold payload.size() / 4 samples.
std::size_t decode_samples(std::span<const std::uint8_t> payload, std::span<float> out);

// A datagram's source as recvfrom reports it.
struct SourceAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// The IP address without port: IPv4 and IPv4-mapped IPv6 in dotted decimal, other IPv6 in the
// compressed form; empty for other families.
std::string source_address_text(const SourceAddress& source);

class Receiver {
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

  // One received datagram, with the program-clock readings taken when it arrived.
  void handle_datagram(std::span<const std::uint8_t> datagram, const SourceAddress& source,
                       double now_s, std::uint64_t now_ms);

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

// The receiver thread's body: blocks on `socket` for the life of the process.
[[noreturn]] void run_receiver_loop(UniqueFd socket, std::shared_ptr<SlotTable> slots,
                                    std::optional<float> gain_db, UniqueFd record_file);

}  // namespace corvella
