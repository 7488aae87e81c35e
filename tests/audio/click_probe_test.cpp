#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "audio/output.h"
#include "audio/render.h"

namespace corvella {
namespace {

// Taken during static initialisation, before any test can have stored a latency.
const std::int64_t kLatencyAtStart = measured_latency().load();

TEST(MeasuredLatency, StartsAtMinusOneAndIsOneProcessWideCell) {
  EXPECT_EQ(kLatencyAtStart, -1);
  EXPECT_EQ(&measured_latency(), &measured_latency());
}

// Feeds a probe with slot 0's stream given as a function of the timeline position.
class ProbeDriver {
 public:
  explicit ProbeDriver(std::function<float(std::int64_t)> heard) : heard_(std::move(heard)) {}

  void run_block(std::size_t f) {
    std::vector<float> in(f);
    for (std::size_t j = 0; j < f; ++j) in[j] = heard_(probe.timeline() + static_cast<std::int64_t>(j));
    std::vector<float> mix(2 * f, 0.0f);
    probe.run(in, mix, latency);
    mix_out.insert(mix_out.end(), mix.begin(), mix.end());
  }
  // Runs blocks of at most 256 frames until the timeline reaches `end`.
  void run_until(std::int64_t end) {
    while (probe.timeline() < end) {
      run_block(static_cast<std::size_t>(std::min<std::int64_t>(256, end - probe.timeline())));
    }
  }

  ClickProbe probe;
  std::atomic<std::int64_t> latency{-1};
  std::vector<float> mix_out;  // interleaved mix output of every block

 private:
  std::function<float(std::int64_t)> heard_;
};

TEST(ClickProbe, PlaysA5msBurstOf1kHzEverySecondOnBothChannels) {
  ProbeDriver driver([](std::int64_t) { return 0.0f; });
  // Odd block sizes so that clicks straddle block boundaries.
  while (driver.probe.timeline() < 2 * kClickPeriod + 1000) driver.run_block(97);
  const std::vector<float>& mix = driver.mix_out;
  for (std::size_t c = 0; c < mix.size() / 2; ++c) {
    const std::int64_t h = static_cast<std::int64_t>(c) % kClickPeriod;
    const float expected =
        h < kClickLength ? 0.5f * std::sin(static_cast<float>(h) * 6283.1855f / 48000.0f) : 0.0f;
    ASSERT_FLOAT_EQ(mix[2 * c], expected) << c;
    ASSERT_FLOAT_EQ(mix[2 * c + 1], expected) << c;
  }
  EXPECT_EQ(driver.probe.click_start(), 2 * kClickPeriod);
  EXPECT_EQ(driver.latency.load(), -1);  // nothing came back
}

TEST(ClickProbe, ReportsSamplesSinceTheClickStartWithinHalfASecond) {
  struct Case {
    std::int64_t at;       // position of the single loud sample
    float level;
    std::int64_t latency;  // expected, -1 for none
  };
  const Case cases[] = {
      {500, 0.3f, 500},
      {kClickPeriod + 4800, 0.3f, 4800},
      {23999, 0.3f, 23999},
      {24000, 0.3f, -1},            // the window has closed
      {300, 0.01f, -1},             // the threshold is never below 0.01 and must be exceeded
      {300, 0.0101f, 300},
      {300, -0.3f, 300},            // magnitude counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    ProbeDriver driver([&](std::int64_t t) { return t == c.at ? c.level : 0.0f; });
    driver.run_until(c.at + 1000);
    EXPECT_EQ(driver.latency.load(), c.latency);
  }
}

TEST(ClickProbe, SmallestLatencyIsOneSampleBecauseDetectionPrecedesTheClick) {
  // A block ends with the second click's first sample; the reply is there from the next sample,
  // the first one the following block looks at.
  ProbeDriver driver([](std::int64_t t) { return t > kClickPeriod ? 0.4f : 0.0f; });
  driver.run_until(kClickPeriod + 1 - 256);
  driver.run_block(256);
  EXPECT_EQ(driver.probe.click_start(), kClickPeriod);
  EXPECT_TRUE(driver.probe.armed());
  EXPECT_EQ(driver.latency.load(), -1);
  driver.run_block(10);
  EXPECT_EQ(driver.latency.load(), 1);
  EXPECT_FALSE(driver.probe.armed());
}

TEST(ClickProbe, ThresholdIsLatchedFromTheNoiseFloorBeforeTheClick) {
  // Steady noise of 0.02 before the second click, 0.05 while it is awaited, then a reply.
  const std::int64_t reply_at = kClickPeriod + 3000;
  float reply_level = 0.0f;
  ProbeDriver driver([&](std::int64_t t) {
    if (t == reply_at) return reply_level;
    return t <= kClickPeriod ? 0.02f : 0.05f;
  });
  driver.run_until(kClickPeriod + 1);  // the block ends with the click's first sample
  const float floor_before = driver.probe.noise_floor();
  EXPECT_NEAR(floor_before, 0.02f, 1e-6f);
  EXPECT_EQ(driver.probe.click_start(), kClickPeriod);
  driver.latency.store(-1);  // the first click heard the noise itself
  reply_level = 0.07f;       // above 0.05, below the latched 0.08
  EXPECT_FLOAT_EQ(driver.probe.threshold(), std::max(floor_before * 4.0f, 0.01f));
  driver.run_until(reply_at + 100);
  EXPECT_EQ(driver.latency.load(), -1);
  // While armed the floor does not follow the louder noise.
  EXPECT_FLOAT_EQ(driver.probe.noise_floor(), floor_before);

  ProbeDriver second([&](std::int64_t t) {
    if (t == reply_at) return 0.09f;
    return t <= kClickPeriod ? 0.02f : 0.05f;
  });
  second.run_until(kClickPeriod + 1);
  second.latency.store(-1);
  second.run_until(reply_at + 100);
  EXPECT_EQ(second.latency.load(), 3000);
}

TEST(ClickProbe, NoiseFloorDecaysAndIgnoresNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ProbeDriver driver([&](std::int64_t t) {
    if (t == 30000) return 0.5f;
    return t > 30000 ? nan : 0.0f;
  });
  driver.run_until(30001);
  EXPECT_FLOAT_EQ(driver.probe.noise_floor(), 0.5f);
  driver.run_until(30101);
  EXPECT_NEAR(driver.probe.noise_floor(), 0.5f * std::pow(0.9999f, 100.0f), 1e-4f);
  EXPECT_FALSE(std::isnan(driver.probe.noise_floor()));
  driver.run_until(kClickPeriod + 1);
  EXPECT_GT(driver.probe.threshold(), 0.01f);
  EXPECT_FALSE(std::isnan(driver.probe.threshold()));
}

}  // namespace
}  // namespace corvella
