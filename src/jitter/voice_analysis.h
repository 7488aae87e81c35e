// Signal analysis for continuing and re-timing a voice: period search, alignment and a linear
// predictor. Every function works on caller-provided buffers and never allocates, so the audio
// thread can call it; each costs a bounded number of operations, stated below.
#pragma once

#include <array>
#include <cstddef>

namespace corvella::voice {

// Periods of 2.5 to 15 ms at 48 kHz: the pitch range of voices, sung or spoken.
constexpr int kMinPeriod = 120;
constexpr int kMaxPeriod = 720;
// The coarse searches run on a copy averaged over groups of this many samples (12 kHz).
constexpr int kDecimation = 4;
// Correlation window of the period searches: 10 ms.
constexpr int kPeriodWindow = 480;
// Samples a backward period search reads: the window plus the longest period and the margin
// of the fine search around the coarse one.
constexpr int kPeriodSpan = kPeriodWindow + kMaxPeriod + 2 * kDecimation;
constexpr int kLpcOrder = 12;

struct Period {
  int lag = 0;
  float correlation = 0.0f;  // normalised, -1..1; 0 for silence
};

// Scratch space for the searches, sized for their largest inputs.
struct AnalysisScratch {
  std::array<float, (kPeriodSpan + 2 * kMaxPeriod) / kDecimation + 8> coarse{};
  std::array<float, kMaxPeriod / kDecimation + 1> correlations{};
  std::array<float, kPeriodWindow / kDecimation> reference{};
};

// Sum of squares of x[0..n).
float energy(const float* x, int n);

// Normalised correlation of a[0..n) with b[0..n); 0 when either is silent.
float normalised_correlation(const float* a, const float* b, int n);

// The lag in [min_lag, max_lag] whose window x[end - window - lag, end - lag) best matches the
// last window x[end - window, end), preferring the shortest lag that comes close to the best
// (so that a multiple of the period is not taken for it). x must hold at least
// window + max_lag + kDecimation samples before end. About 2 * window * lags / 16 + 10 * window
// multiply-adds.
Period find_period_backward(const float* x, int end, int window, int min_lag, int max_lag,
                            AnalysisScratch& scratch);

// The lag in [min_lag, max_lag] whose window x[lag, lag + window) best matches x[0, window).
// x must hold max_lag + window + kDecimation samples. Same cost as the backward search.
Period find_period_forward(const float* x, int window, int min_lag, int max_lag,
                           AnalysisScratch& scratch);

// The offset in [0, max_offset] at which x[offset, offset + n) best matches reference[0, n);
// x holds max_offset + n + kDecimation samples; n <= kPeriodWindow. Returns 0 when nothing correlates positively.
int best_alignment(const float* reference, int n, const float* x, int max_offset,
                   AnalysisScratch& scratch);

// Linear predictor of order kLpcOrder from x[0..n) (Hann-windowed autocorrelation, Levinson-
// Durbin, a slight bandwidth widening so the synthesis filter is well damped). a[0] = 1 and
// x[t] is predicted as -sum(a[k] x[t - k]). Returns the prediction-error power per sample of
// the unwindowed signal; 0 (and a flat predictor) for silence. n <= kPeriodSpan.
float linear_predictor(const float* x, int n, std::array<float, kLpcOrder + 1>& a);

}  // namespace corvella::voice
