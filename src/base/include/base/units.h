// The numbers every module agrees on: the stream's rate, the phones' port, the largest block
// and packet, and the loudest sample accepted from outside. Each is defined here and nowhere else.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace corvella {

// Phones stream at this rate and the mix runs at it; other device rates are resampled.
inline constexpr std::uint32_t kStreamRate = 48000;

// The UDP port phones stream to.
inline constexpr std::uint16_t kStreamPort = 50505;

// The most frames one render block holds: the audio worker never renders more at once.
inline constexpr std::size_t kMaxBlockFrames = 256;

// The most samples one stream packet carries: a 64 KiB datagram less its 16-byte header, in
// 4-byte floats. The packet format checks that it agrees.
inline constexpr std::size_t kMaxPacketSamples = 16380;

// Samples from outside (a phone, a recording) beyond +24 dBFS are clipped to it. A float
// stream may legitimately run a little hot, so anything up to 16 passes untouched; beyond that
// the sample is garbage (or infinite), and letting it through would overflow the voice chain's
// low-cut states and squared detector, leaving the chain non-finite for good.
inline constexpr float kSampleMagnitudeLimit = 16.0f;

// The one clamp for incoming samples: within the limit unchanged, beyond it clipped to the
// limit with its sign, NaN silence.
inline float limit_sample(float x) {
  if (std::fabs(x) <= kSampleMagnitudeLimit) return x;
  if (std::isnan(x)) return 0.0f;
  return std::copysign(kSampleMagnitudeLimit, x);
}

}  // namespace corvella
