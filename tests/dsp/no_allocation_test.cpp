// The chain and the reverb run in the audio callback: once built, they must never allocate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "dsp/voice_chain.h"
#include "test_signals.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

// Replacing the global allocation functions pairs malloc with free by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace corvella {
namespace {

TEST(RealTimeSafety, ChainAndReverbNeverAllocateOnceBuilt) {
  auto input = test::voice_like(48000, 0.5);
  VoiceChain chain;
  StereoReverb reverb;
  VoiceSettings settings;
  std::atomic<float> peak{0.0f};
  const long before = allocations.load();
  float wet = 0.0f;
  for (std::size_t pos = 0; pos < input.size(); pos += 256) {
    const auto block =
        std::span<float>(input).subspan(pos, std::min<std::size_t>(256, input.size() - pos));
    chain.process(block, settings, peak);
    for (float x : block) {
      const auto [l, r] = reverb.process(x);
      wet += l + r;
    }
  }
  EXPECT_EQ(allocations.load(), before);
  EXPECT_TRUE(std::isfinite(wet));
}

}  // namespace
}  // namespace corvella
