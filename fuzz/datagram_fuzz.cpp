// Phone datagrams, as hostile as they come, through the receiver: header checks, slot
// assignment and take-over, settings load, sample decoding, the jitter buffer's writer and
// reader, the recording and the acks. The input is a sequence of datagrams, each with the
// milliseconds that passed before it.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <optional>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "link/stream_packet.h"
#include "settings/settings_store.h"
#include "singer/receiver.h"
#include "singer/slots.h"

using namespace corvella;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  static SettingsStore store(fuzz::scratch_directory() / "settings.json");
  auto slots = std::make_shared<SlotTable>(0, 1200);
  std::size_t acks = 0;
  Receiver receiver({
      .slots = slots,
      .store = &store,
      .gain_db = std::nullopt,
      .record_file = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)),
      .send_ack =
          [&acks](std::span<const std::uint8_t, kAckSize>, const SourceAddress&) { ++acks; },
      .print_line = [](std::string_view) {},
  });
  SourceAddress source;
  source.storage.ss_family = input.ConsumeBool() ? AF_INET6 : AF_INET;
  source.length = sizeof source.storage;

  std::uint64_t now_ms = 1000;
  std::vector<float> block(kMaxBlockFrames);
  while (input.remaining_bytes() > 0) {
    now_ms += input.ConsumeIntegralInRange<std::uint32_t>(0, 40000);
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 4096);
    std::vector<std::uint8_t> datagram = input.ConsumeBytes<std::uint8_t>(length);
    receiver.handle_datagram(datagram, source, static_cast<double>(now_ms) / 1000.0, now_ms);
    // The audio side reads a block from every slot that holds a phone.
    const std::size_t frames = input.ConsumeIntegralInRange<std::size_t>(1, kMaxBlockFrames);
    for (std::size_t i = 0; i < SlotTable::size(); ++i) {
      SingerSlot& slot = (*slots)[i];
      if (slot.phone_id.load() == 0) continue;
      slot.jitter.read_block(std::span(block).first(frames));
      for (std::size_t k = 0; k < frames; ++k) {
        fuzz::require(std::isfinite(block[k]), "a buffered sample is finite");
      }
    }
  }
  return 0;
}
