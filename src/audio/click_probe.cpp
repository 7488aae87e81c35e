#include "audio/click_probe.h"

#include <algorithm>
#include <cmath>

namespace corvella {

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
    const float decayed = noise_floor_ * 0.9999f;
    noise_floor_ = a > decayed ? a : decayed;  // a NaN sample only decays the floor
  }
}

void ClickProbe::play(std::size_t frames, std::span<float> mix) {
  const float next_threshold = std::max(noise_floor_ * 4.0f, 0.01f);
  for (std::size_t k = 0; k < frames; ++k) {
    const std::int64_t c = timeline_ + static_cast<std::int64_t>(k);
    const std::int64_t h = c % kClickPeriod;
    if (h == 0) {
      click_start_ = c;
      armed_ = true;
      threshold_ = next_threshold;
    }
    if (h < kClickLength) {
      const float tone = 0.5f * std::sin(static_cast<float>(h) * 6283.1855f / static_cast<float>(kStreamRate));
      mix[2 * k] += tone;
      mix[2 * k + 1] += tone;
    }
  }
}

}  // namespace corvella
