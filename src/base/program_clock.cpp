/*
 * Reads a monotonic clock relative to the first call made by anyone, so readings start near zero
 * and setting the system time does not move them.
 */
#include "base/program_clock.h"

#include <chrono>

namespace corvella::program_clock {

namespace {

using Clock = std::chrono::steady_clock;

// The process-wide start instant, taken by whichever caller comes first.
Clock::duration since_start() {
  // Initialised once, even when several threads make the first call together.
  static const Clock::time_point start = Clock::now();
  return Clock::now() - start;
}

}  // namespace

double now_s() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(since_start());
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // The fraction is added separately: 2,500,000,000 ns gives 2 + 500,000,000 / 1e9 = 2.5.
  return static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
}

std::uint64_t now_ms() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(since_start());
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  return static_cast<std::uint64_t>(whole.count()) * 1000u +
         static_cast<std::uint64_t>((elapsed - whole).count()) / 1000000u;
}

}  // namespace corvella::program_clock
