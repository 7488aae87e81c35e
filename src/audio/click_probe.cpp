#include "audio/click_probe.h"

#include <algorithm>
#include <cmath>

namespace corvella {
namespace {

// The click is a 1 kHz sine from phase 0: 2π · 1000, its phase in radians after one second.
constexpr float kClickRadiansPerSecond = 6283.1855f;
// Half of full scale: plainly audible to a phone held to the speaker, with room left for the
// voices it is mixed with.
constexpr float kClickPeak = 0.5f;
// The noise floor is the peak of the stream decaying by this factor per sample: it halves in
// about 6900 samples (0.14 s), so a knock long before the click weighs little.
constexpr float kNoiseFloorDecay = 0.9999f;
// The click counts as heard at four times (12 dB above) the noise floor of the moments before
// it, but never below -40 dBFS, so that near-silence (a codec's noise) cannot pass for it.
constexpr float kThresholdOverFloor = 4.0f;
constexpr float kLeastThreshold = 0.01f;

}  // namespace

void ClickProbe::run(std::span<const float> heard, std::span<float> mix,
                     std::atomic<std::int64_t>& latency) {
  detect(heard, latency);
  play(heard.size(), mix);
  timeline_ += static_cast<std::int64_t>(heard.size());
}

void ClickProbe::detect(std::span<const float> heard, std::atomic<std::int64_t>& latency) {
  for (std::size_t j = 0; j < heard.size(); ++j) {
    const float a = std::fabs(heard[j]);
    const std::int64_t since = timeline_ - click_start_ + static_cast<std::int64_t>(j);
    if (armed_ && since <= kClickListenWindow) {
      if (a > threshold_) {
        latency.store(since);
        armed_ = false;
      }
      continue;
    }
    armed_ = false;
    const float decayed = noise_floor_ * kNoiseFloorDecay;
    noise_floor_ = a > decayed ? a : decayed;  // a NaN sample only decays the floor
  }
}

void ClickProbe::play(std::size_t frames, std::span<float> mix) {
  const float next_threshold = std::max(noise_floor_ * kThresholdOverFloor, kLeastThreshold);
  for (std::size_t k = 0; k < frames; ++k) {
    const std::int64_t c = timeline_ + static_cast<std::int64_t>(k);
    const std::int64_t h = c % kClickPeriod;
    if (h == 0) {
      click_start_ = c;
      armed_ = true;
      threshold_ = next_threshold;
    }
    if (h < kClickLength) {
      const float tone = kClickPeak * std::sin(static_cast<float>(h) * kClickRadiansPerSecond /
                                               static_cast<float>(kStreamRate));
      mix[2 * k] += tone;
      mix[2 * k + 1] += tone;
    }
  }
}

}  // namespace corvella
