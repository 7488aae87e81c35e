// Cost of one datagram through the receiver (header checks, slot lookup, sample decoding,
// jitter-buffer write, ack timer), without the socket. The loopback figure with the real
// socket comes from receiver_bench.sh.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include <netinet/in.h>
#include <unistd.h>

#include "base/units.h"
#include "link/stream_packet.h"
#include "settings/settings_store.h"
#include "singer/receiver.h"
#include "singer/slots.h"

namespace {

using corvella::Receiver;
using corvella::SourceAddress;

// The payload is a sine of amplitude 0.3; a count of 0 composes the packet from an empty sample
// list.
std::vector<std::uint8_t> make_packet(std::uint32_t index, std::uint64_t phone_id,
                                      std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.13f);
  }
  return corvella::compose_packet({index, corvella::kStreamRate, phone_id}, samples);
}

void BM_ReceiverDatagram(benchmark::State& state) {
  const auto samples = static_cast<std::size_t>(state.range(0));
  // Must be at least 1, since the loop below takes the datagram count modulo it.
  const auto phones = static_cast<std::uint64_t>(state.range(1));
  // The process id keeps two runs at the same time from sharing a settings file.
  const auto directory = std::filesystem::temp_directory_path() /
                         ("corvella-bench-" + std::to_string(::getpid()));
  corvella::SettingsStore store(directory / "settings.json");
  auto slots = std::make_shared<corvella::SlotTable>(0, 1200);
  std::uint64_t acks = 0;
  Receiver receiver({
      .slots = slots,
      .store = &store,
      .gain_db = std::nullopt,
      .record_file = {},
      .send_ack = [&acks](auto, const SourceAddress&) { ++acks; },
      .print_line = [](std::string_view) {},
  });
  SourceAddress source;
  auto& address = reinterpret_cast<sockaddr_in&>(source.storage);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(0x7f000001);
  source.length = sizeof address;

  // Packets are composed before the timed loop, so encoding the samples does not count. Ids start
  // at 1, as 0 marks a slot without a phone.
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::uint64_t phone = 1; phone <= phones; ++phone) {
    packets.push_back(make_packet(0, phone, samples));
  }
  std::uint32_t index = 0;
  double now_s = 1.0;
  std::uint64_t count = 0;
  for (auto _ : state) {
    auto& datagram = packets[count % phones];
    // The header is rewritten in place, inside the timing, and the sample bytes are reused. Packet
    // k carries id k + 1, the order in which the packets were built.
    corvella::encode_header({index, corvella::kStreamRate, count % phones + 1},
                            std::span(datagram).first<corvella::kPacketHeaderSize>());
    receiver.handle_datagram(datagram, source, now_s, static_cast<std::uint64_t>(now_s * 1000));
    ++count;
    // Index and clock advance together once every phone has sent, so the stream keeps its nominal
    // rate. With 480 samples and 6 phones, datagrams 0 to 5 carry index 0 and 6 to 11 carry index
    // 480; with 0 samples neither moves.
    if (count % phones == 0) {
      index += static_cast<std::uint32_t>(samples);
      now_s += static_cast<double>(samples) / corvella::kStreamRate;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["datagrams/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(acks);
  std::filesystem::remove_all(directory);
}
BENCHMARK(BM_ReceiverDatagram)
    ->ArgNames({"samples", "phones"})
    ->Args({480, 1})
    ->Args({480, 6})
    ->Args({64, 1})
    ->Args({0, 1});

}  // namespace
