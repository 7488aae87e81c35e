// The output callback runs on the audio worker and the packet writes on the receiver: once the
// stream and the slots exist, neither may touch the heap.
#include <gtest/gtest.h>

#include "counting_allocator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <numbers>
#include <span>
#include <vector>

#include "audio/render.h"
#include "singer/slots.h"


namespace corvella {
namespace {

constexpr std::size_t kPacket = 480;
constexpr std::size_t kPeriod = 333;  // odd, so blocks and resampler chunks straddle periods

// One packet of a 220 Hz tone loud enough to open every gate and reach the limiter.
std::vector<float> tone_packet(std::size_t first) {
  std::vector<float> samples(kPacket);
  for (std::size_t i = 0; i < kPacket; ++i) {
    samples[i] = 0.8f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f *
                                 static_cast<float>(first + i) / 48000.0f);
  }
  return samples;
}

struct Layout {
  double ratio;
  bool measure;
  unsigned channels;
};

TEST(RealTimeSafety, PacketWritesAndEveryOutputCallbackVariantNeverAllocate) {
  const std::vector<Layout> layouts = {
      {1.0, false, 2}, {1.0, true, 1}, {48000.0 / 44100.0, true, 2}, {0.5, false, 6}};
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.ratio);
    auto slots = std::make_shared<SlotTable>(0, 1200);
    for (std::size_t i = 0; i < SlotTable::size(); ++i) (*slots)[i].phone_id.store(0x100 + i);
    RenderState state(slots, layout.ratio, layout.measure, layout.channels);
    const std::size_t samples = kPeriod * layout.channels;
    std::vector<float> f32(samples);
    std::vector<std::int32_t> s32(samples);
    std::vector<std::int16_t> s16(samples);
    std::vector<std::uint16_t> u16(samples);
    std::vector<std::vector<float>> packets;
    for (std::size_t p = 0; p < 100; ++p) packets.push_back(tone_packet(p * kPacket));
    const JitterStats& fill_level = (*slots)[1].jitter.stats();

    const std::uint64_t before = test::allocation_count();
    std::uint64_t during_writes = 0;
    std::size_t sent = 0;
    for (int callback = 0; callback < 150; ++callback) {
      // Keep about 30 ms queued, so that the readers play rather than wait or jump.
      while (fill_level.write_head.load() - fill_level.read_head.load() < 1500) {
        const std::uint64_t write_start = test::allocation_count();
        for (std::size_t i = 0; i < SlotTable::size(); ++i) {
          (*slots)[i].jitter.write_packet(static_cast<std::uint32_t>(sent * kPacket),
                                          packets[sent % packets.size()],
                                          static_cast<double>(sent * kPacket) / 48000.0);
        }
        during_writes += test::allocation_count() - write_start;
        ++sent;
      }
      state.fill(std::span<float>(f32));
      state.fill(std::span<std::int32_t>(s32));
      state.fill(std::span<std::int16_t>(s16));
      state.fill(std::span<std::uint16_t>(u16));
    }
    EXPECT_EQ(during_writes, 0u);
    EXPECT_EQ(test::allocation_count() - before, 0u);
    // The voices really went through the chains and into the device buffers.
    EXPECT_GT((*slots)[1].wave_write_index.load(), 0u);
    float loudest = 0.0f;
    for (float v : f32) loudest = std::max(loudest, std::fabs(v));
    EXPECT_GT(loudest, 0.1f);
  }
}

}  // namespace
}  // namespace corvella
