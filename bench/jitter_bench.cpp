// Cost of the jitter buffer on both sides for one phone streaming 480-sample packets.
// Goal: one packet written and read back as four 120-sample blocks in <= 5 us.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "jitter/jitter_buffer.h"

namespace {

using corvella::JitterBuffer;

constexpr std::size_t kPacket = 480;
constexpr std::size_t kBlock = 120;

std::vector<float> tone() {
  std::vector<float> samples(kPacket);
  for (std::size_t i = 0; i < kPacket; ++i) samples[i] = static_cast<float>(i % 48) / 48.0f;
  return samples;
}

// Receiver and audio worker in turn: the whole per-phone cost of 10 ms of audio.
void BM_PacketAndBlocks(benchmark::State& state) {
  JitterBuffer jb(state.range(0), 1200);
  const std::vector<float> samples = tone();
  std::vector<float> out(kBlock);
  std::uint32_t index = 0;
  double now_s = 0.0;
  for (auto _ : state) {
    jb.write_packet(index, samples, now_s);
    for (int b = 0; b < 4; ++b) jb.read_block(out);
    benchmark::DoNotOptimize(out.data());
    index += kPacket;
    now_s += 0.01;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPacket));
}
BENCHMARK(BM_PacketAndBlocks)->Arg(0)->Arg(480);  // adaptive, fixed 10 ms

}  // namespace
