// The parts of a synthetic voice shared by the tests' tap corpus and the benchmarks' voice
// programs: a glottal pulse and a formant resonator.
#pragma once

#include <cmath>
#include <numbers>

namespace corvella::test {

// Rosenberg glottal flow over one period: opening over 40 %, closing over 20 %, then closed.
inline double glottal_flow(double phase) {
  if (phase < 0.4) return 0.5 * (1.0 - std::cos(std::numbers::pi * phase / 0.4));
  if (phase < 0.6) return std::cos(std::numbers::pi * (phase - 0.4) / 0.4);
  return 0.0;
}

// Two-pole resonator with unity gain at DC, retuned every sample (a formant of the vocal tract).
class Resonator {
 public:
  explicit Resonator(double rate) : rate_(rate) {}

  double process(double x, double hz, double bandwidth) {
    const double r = std::exp(-std::numbers::pi * bandwidth / rate_);
    const double b1 = 2.0 * r * std::cos(2.0 * std::numbers::pi * hz / rate_);
    const double b2 = -r * r;
    const double y = (1.0 - b1 - b2) * x + b1 * y1_ + b2 * y2_;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double rate_;
  double y1_ = 0.0;
  double y2_ = 0.0;
};

}  // namespace corvella::test
