// The receiver, the statistics tick and an audio-side reader working on the same slots at once,
// as the receiver, statistics and audio threads do (meant for the thread sanitizer build).
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include "app/statistics.h"
#include "link/stream_packet.h"
#include "settings/settings_store.h"
#include "singer/receiver.h"
#include "singer/slots.h"

namespace corvella {
namespace {

// A packet of `count` samples alternating between 0.25 and -0.25, with `index` as the stream
// position of its first sample.
std::vector<std::uint8_t> packet(std::uint32_t index, std::uint64_t phone_id, std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = (i % 2 == 0) ? 0.25f : -0.25f;
  return compose_packet({index, kStreamRate, phone_id}, samples);
}

// One thread feeds packets, one reads audio, and this one ticks the statistics, with no pauses, so
// their accesses overlap as much as possible. The checks at the end show that no packet was lost.
TEST(Concurrency, ReceiverStatisticsAndReaderShareTheSlots) {
  // The process id keeps test runs at the same time out of each other's settings.
  const auto directory = std::filesystem::temp_directory_path() /
                         ("corvella-concurrency-" + std::to_string(::getpid()));
  SettingsStore store(directory / "settings.json");
  auto slots = std::make_shared<SlotTable>(0, 1200);
  std::atomic<int> acks{0};
  Receiver receiver({
      .slots = slots,
      .store = &store,
      .gain_db = 3.0f,
      .record_file = {},
      .send_ack = [&acks](auto, const SourceAddress&) { acks.fetch_add(1); },
      .print_line = [](std::string_view) {},
  });
  // All three phones send from this one address; only the phone id tells them apart.
  SourceAddress source;
  auto& address = reinterpret_cast<sockaddr_in&>(source.storage);
  address.sin_family = AF_INET;
  source.length = sizeof address;

  constexpr int kPackets = 3000;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < kPackets; ++i) {
      // Ids 1, 2 and 3 in turn; 0 is left out because it marks a free slot.
      const std::uint64_t phone = 1 + static_cast<std::uint64_t>(i % 3);
      // Integer division gives each phone its own unbroken stream: packets 0 to 2 start at 0,
      // packets 3 to 5 at 96.
      const auto index = static_cast<std::uint32_t>((i / 3) * 96);
      // A made-up clock, 1 ms per packet, so nothing waits for real time.
      const double now = 1.0 + i * 0.001;
      receiver.handle_datagram(packet(index, phone, 96), source, now,
                               static_cast<std::uint64_t>(now * 1000));
    }
    done.store(true);
  });
  std::thread audio([&] {
    std::array<float, 128> block{};
    while (!done.load()) {
      for (std::size_t i = 0; i < SlotTable::size(); ++i) {
        SingerSlot& slot = (*slots)[i];
        // Acquire, so that settings written before the id was published are visible below.
        if (slot.phone_id.load(std::memory_order_acquire) == 0) {
          continue;
        }
        const VoiceSettingsValues settings = slot.settings.load();
        EXPECT_EQ(settings.volume, 3.0f);  // published before the phone id
        std::lock_guard lock(slot.chain_lock);
        slot.jitter.read_block(block);
      }
    }
  });
  StatisticsLog log(true, false);
  std::atomic<std::int64_t> latency{-1};
  std::size_t lines = 0;
  while (!done.load()) {
    lines += log.tick(*slots, latency).size();
  }
  // After both joins the counters stand still and can be summed.
  sender.join();
  audio.join();
  // Picks up what came after the loop's last tick, or everything if the sender finished before the
  // loop began.
  lines += log.tick(*slots, latency).size();

  EXPECT_GT(lines, 0u);
  EXPECT_GT(acks.load(), 0);
  std::uint64_t packets = 0;
  // The three phones are expected in the first three slots.
  for (std::size_t i = 0; i < 3; ++i) {
    packets += (*slots)[i].jitter.stats().packets.load();
  }
  EXPECT_EQ(packets, static_cast<std::uint64_t>(kPackets));
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace corvella
