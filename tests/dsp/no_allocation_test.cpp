// The chain and the reverb run in the audio callback: once built, they must never allocate.
#include <gtest/gtest.h>

#include "counting_allocator.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "dsp/voice_chain.h"
#include "test_signals.h"


namespace corvella {
namespace {

TEST(RealTimeSafety, ChainAndReverbNeverAllocateOnceBuilt) {
  auto input = test::voice_like(48000, 0.5);
  VoiceChain chain;
  StereoReverb reverb;
  VoiceSettings settings;
  std::atomic<float> peak{0.0f};
  // Taken after the input, chain and reverb exist, so only allocations made inside the loop can
  // break the equality at the end.
  const std::uint64_t before = test::allocation_count();
  float wet = 0.0f;
  for (std::size_t pos = 0; pos < input.size(); pos += 256) {
    const auto block =
        std::span<float>(input).subspan(pos, std::min<std::size_t>(256, input.size() - pos));
    // The chain works in place, so the reverb below is fed processed samples.
    chain.process(block, settings, peak);
    for (float x : block) {
      const auto [l, r] = reverb.process(x);
      // A NaN or infinity from either side would stay in this sum, so one check after the loop
      // covers the whole run.
      wet += l + r;
    }
  }
  EXPECT_EQ(test::allocation_count(), before);
  EXPECT_TRUE(std::isfinite(wet));
}

}  // namespace
}  // namespace corvella
