// Base-2 logarithm and power for the auto-level's gain, written so that a loop of them runs four
// or eight samples at a time: plain arithmetic, selects and bit operations, no calls and no
// branches. Each is within two float roundings of the exact value over the range the chain uses
// it on (tests/dsp/approx_math_test.cpp measures it); the library's log10f and powf are as close
// but cost a call each per sample.
#pragma once

#include <bit>
#include <cstdint>

namespace corvella {

// log2(x) for a positive normal finite x (the chain passes envelopes of 1e-6 and up). x is
// split into 2^e · m with m within [√½, √2) (an integer subtraction moves the bits of √½ to
// the bottom of the exponent, so no compare is needed); log2 m = s · q(s²) with
// s = (m − 1) / (m + 1), q a near-minimax cubic (error below 3e-9 over |s| ≤ 0.1716).
inline float approx_log2(float x) {
  constexpr std::uint32_t kMantissa = 0x007fffffu;
  constexpr std::uint32_t kRootHalf = 0x3f3504f3u;  // the bits of √½
  const std::uint32_t offset = std::bit_cast<std::uint32_t>(x) - kRootHalf;
  const float e = static_cast<float>(std::bit_cast<std::int32_t>(offset) >> 23);
  const float m = std::bit_cast<float>((offset & kMantissa) + kRootHalf);
  const float s = (m - 1.0f) / (m + 1.0f);
  const float u = s * s;
  const float q = ((0.431717697f * u + 0.576715186f) * u + 0.961798839f) * u + 2.88539008f;
  return e + s * q;
}

// 2^x for x within [−126, 127] (the caller keeps it there: there is no clamp, so that a loop
// of it stays short). x = n + f with n the nearest integer and |f| ≤ ½; 2^f is a near-minimax
// polynomial of degree six (error below 2e-9).
inline float approx_exp2(float x) {
  constexpr float kRound = 12582912.0f;  // 1.5 · 2^23: adding it rounds to an integer
  const float shifted = x + kRound;
  const float n = shifted - kRound;
  const float f = x - n;
  const auto n_bits = std::bit_cast<std::int32_t>(shifted) - std::bit_cast<std::int32_t>(kRound);
  const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(n_bits + 127) << 23);
  const float p =
      (((((0.000154614447f * f + 0.00134004282f) * f + 0.00961805668f) * f + 0.0555032723f) * f +
        0.240226509f) *
           f +
       0.693147207f) *
          f +
      1.0f;
  return p * scale;
}

}  // namespace corvella
