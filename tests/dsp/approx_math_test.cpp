#include "dsp/approx_math.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvella {
namespace {

constexpr float kStep = std::numeric_limits<float>::epsilon();  // one float step at 1

// Every 61st float from `from` to `to` (both positive or both negative, by bit pattern), so
// that every exponent and a spread of mantissas are visited.
template <typename Check>
void for_floats(float from, float to, Check check) {
  auto bits = std::bit_cast<std::uint32_t>(from);
  const auto last = std::bit_cast<std::uint32_t>(to);
  const int direction = last >= bits ? 1 : -1;
  for (; direction > 0 ? bits <= last : bits >= last;
       bits += static_cast<std::uint32_t>(direction * 61)) {
    check(std::bit_cast<float>(bits));
  }
}

// Within one float step of 2^x over its whole range, exact at integers.
TEST(ApproxExp2, WithinOneFloatStepOfTheExactPower) {
  double worst = 0.0;
  const auto check = [&worst](float x) {
    const double exact = std::exp2(double{x});
    worst = std::max(worst, std::fabs(double{approx_exp2(x)} - exact) / exact);
  };
  for_floats(1e-30f, 127.0f, check);
  for_floats(-1e-30f, -126.0f, check);
  EXPECT_LT(worst, 1.0 * kStep);
  EXPECT_EQ(approx_exp2(0.0f), 1.0f);
  EXPECT_EQ(approx_exp2(10.0f), 1024.0f);
  EXPECT_EQ(approx_exp2(-3.0f), 0.125f);
  EXPECT_EQ(approx_exp2(127.0f), std::exp2(127.0f));
  EXPECT_EQ(approx_exp2(-126.0f), std::numeric_limits<float>::min());
}

// Within one float step of the result (of 1, where the result is smaller) over every normal
// float.
TEST(ApproxLog2, WithinOneFloatStepOfTheExactLogarithm) {
  double worst = 0.0;
  for_floats(std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
             [&worst](float x) {
               const double exact = std::log2(double{x});
               const double error = std::fabs(double{approx_log2(x)} - exact);
               worst = std::max(worst, error / std::max(1.0, std::fabs(exact)));
             });
  EXPECT_LT(worst, 1.0 * kStep);
  EXPECT_EQ(approx_log2(1.0f), 0.0f);
  EXPECT_EQ(approx_log2(8.0f), 3.0f);
  EXPECT_EQ(approx_log2(0.25f), -2.0f);
}

}  // namespace
}  // namespace corvella
