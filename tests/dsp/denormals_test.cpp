#include "dsp/denormals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "dsp/voice_chain.h"
#include "test_signals.h"

namespace corvella {
namespace {

// Loud singing, then fifteen seconds of digital silence through a chain and a reverb: the
// pause between two songs.
struct SilencedVoice {
  VoiceChain chain;
  StereoReverb reverb;

  SilencedVoice() {
    std::vector<float> block = test::voice_like(48000, 0.9);
    std::atomic<float> peak{0.0f};
    const VoiceSettingsValues settings;
    chain.process(block, settings, peak);
    for (float x : block) reverb.process(x);
    for (int i = 0; i < 15 * 48000 / 256; ++i) {
      std::vector<float> silence(256, 0.0f);
      chain.process(silence, settings, peak);
      for (float x : silence) reverb.process(x);
    }
  }

  std::vector<float> states() const {
    std::vector<float> all = {chain.section1.s1, chain.section1.s2, chain.section2.s1,
                              chain.section2.s2, chain.mean_square, chain.gate_gain,
                              chain.peak,        chain.level_envelope};
    for (const auto* side : {&reverb.left, &reverb.right}) {
      all.insert(all.end(), side->comb_stores.begin(), side->comb_stores.end());
    }
    return all;
  }
};

int subnormal_count(const std::vector<float>& values) {
  int count = 0;
  for (float v : values) count += std::fpclassify(v) == FP_SUBNORMAL ? 1 : 0;
  return count;
}

// Left to the processor, the decaying states end up subnormal (the costly case); with the
// flush each one is zero or a normal float.
TEST(DenormalFlushScope, SilenceLeavesNoSubnormalState) {
  const SilencedVoice unflushed;
  EXPECT_GT(subnormal_count(unflushed.states()), 0);
  const DenormalFlushScope flush;
  if (!denormals_flushed()) GTEST_SKIP() << "no flush-to-zero mode on this processor";
  const SilencedVoice flushed;
  EXPECT_EQ(subnormal_count(flushed.states()), 0);
}

// The scope is a thread's own, and it gives back the mode it found.
TEST(DenormalFlushScope, RestoresTheModeItFound) {
  ASSERT_FALSE(denormals_flushed());
  std::atomic<bool> scope_open{false};
  bool other_thread_flushing = true;
  std::thread other([&] {
    while (!scope_open.load()) std::this_thread::yield();
    other_thread_flushing = denormals_flushed();
  });
  {
    const DenormalFlushScope outer;
    scope_open.store(true);
    other.join();
    EXPECT_FALSE(other_thread_flushing);
    const bool flushing = denormals_flushed();
    {
      const DenormalFlushScope inner;
      EXPECT_EQ(denormals_flushed(), flushing);
    }
    EXPECT_EQ(denormals_flushed(), flushing);
  }
  EXPECT_FALSE(denormals_flushed());
}

}  // namespace
}  // namespace corvella
