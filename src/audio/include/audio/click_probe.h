// Measure mode's click: a 1 kHz burst played into the mix once a second, and heard again on
// slot 0's stream when a phone held to the speaker picks it up; the delay between the two is the
// voice-to-speaker latency.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "base/units.h"

namespace corvella {

constexpr std::int64_t kClickPeriod = kStreamRate;  // one click a second
constexpr std::int64_t kClickLength = 240;          // 5 ms of 1 kHz
constexpr std::int64_t kClickListenWindow = 23999;  // half a second after the click starts

// Plays a 1 kHz burst once a second into the mix and listens for it on slot 0's stream.
class ClickProbe {
 public:
  // One block: `heard` holds slot 0's f samples, `mix` at least f interleaved stereo frames.
  // A detection stores its latency (samples since the click started) into `latency`.
  void run(std::span<const float> heard, std::span<float> mix, std::atomic<std::int64_t>& latency);

  std::int64_t timeline() const { return timeline_; }
  std::int64_t click_start() const { return click_start_; }
  float noise_floor() const { return noise_floor_; }
  float threshold() const { return threshold_; }
  bool armed() const { return armed_; }

 private:
  void detect(std::span<const float> heard, std::atomic<std::int64_t>& latency);
  void play(std::size_t frames, std::span<float> mix);

  std::int64_t timeline_ = 0;
  std::int64_t click_start_ = 0;
  float noise_floor_ = 0.0f;
  float threshold_ = 0.0f;
  bool armed_ = false;
};

}  // namespace corvella
