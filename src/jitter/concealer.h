// Continues a voice from its own recent output while no samples are there to play: the last
// pitch period repeated (its end blended into the period before it, so the repetition has no
// seam), mixed toward noise shaped like the voice's spectrum as far as the voice is not
// periodic, following the fall of the voice's envelope where it was dying away, and attenuated
// so that a long gap fades out. The first millisecond blends in from the natural ringing of the
// voice's linear predictor, so the start has no step either.
#pragma once

#include <array>
#include <cstdint>

#include "voice_analysis.h"

namespace corvella::voice {

class Concealer {
 public:
  // Samples of recent output start() reads: two of the longest periods and the blend.
  static constexpr int kHistorySpan = kPeriodSpan + kMaxPeriod;

  // Prepares a continuation of history[0 .. kHistorySpan) (oldest first). With
  // `reuse_analysis` the period and predictor of the previous start are kept (a gap that
  // follows closely on another) and only the repeated period is taken afresh.
  void start(const float* history, bool reuse_analysis, AnalysisScratch& scratch);
  // The next sample of the continuation.
  float next();
  // The next n samples of the periodic part, without advancing; n <= kMaxPeriod * 2.
  void preview_periodic(float* out, int n) const;

  bool faded_out() const { return gain_ == 0.0f; }
  // How much of the continuation is periodic (0..1); 0 when it is all noise or silent.
  float voiced_share() const { return voiced_share_; }
  int period() const { return period_.lag; }

 private:
  float noise_sample();

  Period period_;
  std::array<float, kLpcOrder + 1> predictor_{};
  float prediction_error_ = 0.0f;
  std::array<float, kMaxPeriod> cycle_{};
  int phase_ = 0;
  std::array<float, kLpcOrder> ringing_{};  // last outputs of the predictor's ringing, newest first
  std::array<float, kLpcOrder> noise_memory_{};
  std::uint32_t noise_seed_ = 0x9e3779b9u;
  float noise_scale_ = 0.0f;
  float voiced_share_ = 0.0f;
  float gain_ = 0.0f;
  float decay_ = 1.0f;
  // The voice's own fall, carried on: envelope_ is multiplied by envelope_step_ every sample.
  float envelope_ = 1.0f;
  float envelope_step_ = 1.0f;
  int hold_ = 0;
  int elapsed_ = 0;
};

}  // namespace corvella::voice
