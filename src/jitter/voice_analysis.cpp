/*
 * The period and alignment searches work in two passes: the signals are averaged down by
 * kDecimation and compared at coarse steps, then only the few lags or offsets around the winner
 * are compared at full rate. Both period searches share pick_coarse, which favours a short lag,
 * and refine, while best_alignment takes the highest match outright. Each search overwrites the
 * caller's scratch and reads nothing left there by an earlier one, so calls may come in any order
 * but must not share a scratch at the same time. linear_predictor stands apart, with its working
 * arrays on the stack.
 */
#include "voice_analysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvella::voice {

namespace {

// A lag whose correlation reaches this share of the best one counts as the period when it is
// shorter: a period's multiples correlate almost as well as the period itself.
constexpr float kShorterLagShare = 0.85f;
// Coarse lags lie 4 samples apart, so a radius of 3 covers the whole gap to both neighbours:
// coarse lag 50 is searched from 197 to 203, and 196 and 204 belong to coarse lags 49 and 51.
constexpr int kFineRadius = kDecimation - 1;

// d[i] = mean of x[4i .. 4i + 4) for i < n.
void decimate(const float* x, int n, float* d) {
  for (int i = 0; i < n; ++i) {
    const float* g = x + i * kDecimation;
    d[i] = 0.25f * (g[0] + g[1] + g[2] + g[3]);
  }
}

int ceil_div(int a, int b) { return (a + b - 1) / b; }

// Dot product with eight independent partial sums: the additions do not wait on each other,
// which makes the searches several times faster than one running sum.
float dot(const float* a, const float* b, int n) {
  std::array<float, 8> partial{};
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) partial[static_cast<std::size_t>(k)] += a[i + k] * b[i + k];
  }
  float sum = 0.0f;
  for (float p : partial) sum += p;
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// Normalised correlation given a's energy.
float correlate_with(const float* a, float aa, const float* b, int n) {
  const float ab = dot(a, b, n);
  const float bb = dot(b, b, n);
  const float den = std::sqrt(aa * bb);
  // The negated test also catches a NaN, which fails every comparison; silence, NaN and overflowed
  // energies all count as no correlation.
  if (!(den > 1e-12f) || !std::isfinite(den)) return 0.0f;
  return std::clamp(ab / den, -1.0f, 1.0f);
}

float correlate(const float* a, const float* b, int n) {
  return correlate_with(a, dot(a, a, n), b, n);
}

// Picks among coarse lags [lo, hi] (their correlations in corr[0 .. hi - lo]) the shortest
// local maximum that comes close to the best.
int pick_coarse(const float* corr, int lo, int hi) {
  const int count = hi - lo + 1;
  float best = 0.0f;
  int best_i = -1;
  for (int i = 0; i < count; ++i) {
    if (corr[i] > best) {
      best = corr[i];
      best_i = i;
    }
  }
  // Since best starts at 0, this is reached when no lag correlates positively or when the range is
  // empty (hi below lo).
  if (best_i < 0) return -1;
  for (int i = 0; i < count; ++i) {
    // An end of the range needs only its one neighbour to be no higher. With peaks of 0.90 at lag
    // 50 and 0.95 at lag 100 the threshold is 0.8075, so 50 is returned.
    const bool peak = (i == 0 || corr[i] >= corr[i - 1]) && (i + 1 == count || corr[i] >= corr[i + 1]);
    if (peak && corr[i] >= kShorterLagShare * best) return lo + i;
  }
  return lo + best_i;
}

// Fine search around a coarse lag at full rate: `window` samples at a against `window`
// samples at a + sign * lag.
Period refine(const float* a, int sign, int window, int coarse, int min_lag, int max_lag) {
  Period best;
  // Below the lowest possible correlation, so the first lag tried is taken even when it correlates
  // negatively.
  best.correlation = -2.0f;
  const int lo = std::max(min_lag, coarse * kDecimation - kFineRadius);
  const int hi = std::min(max_lag, coarse * kDecimation + kFineRadius);
  const float aa = dot(a, a, window);
  for (int lag = lo; lag <= hi; ++lag) {
    const float c = correlate_with(a, aa, a + sign * lag, window);
    if (c > best.correlation) best = {lag, c};
  }
  if (best.correlation < -1.0f) best = {std::clamp(coarse * kDecimation, min_lag, max_lag), 0.0f};
  return best;
}

}  // namespace

float energy(const float* x, int n) { return dot(x, x, n); }

float normalised_correlation(const float* a, const float* b, int n) { return correlate(a, b, n); }

Period find_period_backward(const float* x, int end, int window, int min_lag, int max_lag,
                            AnalysisScratch& scratch) {
  const int groups = ceil_div(window + max_lag, kDecimation);
  float* d = scratch.coarse.data();
  // The groups are laid out to finish exactly at end, which keeps the last window aligned with the
  // newest samples; rounding up may reach a few samples further back.
  decimate(x + end - groups * kDecimation, groups, d);
  const int w = window / kDecimation;
  // Rounding the lower bound up and the upper bound down keeps each coarse lag, once multiplied by
  // 4, inside [min_lag, max_lag].
  const int lo = ceil_div(min_lag, kDecimation);
  const int hi = max_lag / kDecimation;
  float* corr = scratch.correlations.data();
  const float* last = d + groups - w;
  const float last_energy = dot(last, last, w);
  for (int lag = lo; lag <= hi; ++lag) corr[lag - lo] = correlate_with(last, last_energy, last - lag, w);
  const int coarse = pick_coarse(corr, lo, hi);
  // The clamp matters for a range with no multiple of 4: for 121 to 123, lo is 31, and 124 is
  // brought back to 123.
  if (coarse < 0) return {std::clamp(lo * kDecimation, min_lag, max_lag), 0.0f};
  return refine(x + end - window, -1, window, coarse, min_lag, max_lag);
}

Period find_period_forward(const float* x, int window, int min_lag, int max_lag,
                           AnalysisScratch& scratch) {
  const int groups = ceil_div(window + max_lag, kDecimation);
  float* d = scratch.coarse.data();
  // Here the groups start at x[0], so rounding up reads past window + max_lag instead of before
  // it.
  decimate(x, groups, d);
  const int w = window / kDecimation;
  const int lo = ceil_div(min_lag, kDecimation);
  const int hi = max_lag / kDecimation;
  float* corr = scratch.correlations.data();
  const float first_energy = dot(d, d, w);
  for (int lag = lo; lag <= hi; ++lag) corr[lag - lo] = correlate_with(d, first_energy, d + lag, w);
  const int coarse = pick_coarse(corr, lo, hi);
  if (coarse < 0) return {std::clamp(lo * kDecimation, min_lag, max_lag), 0.0f};
  return refine(x, 1, window, coarse, min_lag, max_lag);
}

int best_alignment(const float* reference, int n, const float* x, int max_offset,
                   AnalysisScratch& scratch) {
  const int w = n / kDecimation;
  const int groups = ceil_div(max_offset + n, kDecimation);
  float* r = scratch.reference.data();
  float* d = scratch.coarse.data();
  decimate(reference, w, r);
  decimate(x, groups, d);
  float best = 0.0f;
  int coarse = -1;
  const float reference_energy = dot(r, r, w);
  for (int offset = 0; offset * kDecimation <= max_offset; ++offset) {
    const float c = correlate_with(r, reference_energy, d + offset, w);
    if (c > best) {
      best = c;
      coarse = offset;
    }
  }
  if (coarse < 0) return 0;
  // Full-rate correlations are judged afresh, not against the coarse score; if none is positive,
  // the coarse offset stands.
  best = 0.0f;
  int fine = coarse * kDecimation;
  const int lo = std::max(0, coarse * kDecimation - kFineRadius);
  const int hi = std::min(max_offset, coarse * kDecimation + kFineRadius);
  const float full_energy = dot(reference, reference, n);
  for (int offset = lo; offset <= hi; ++offset) {
    const float c = correlate_with(reference, full_energy, x + offset, n);
    if (c > best) {
      best = c;
      fine = offset;
    }
  }
  return fine;
}

float linear_predictor(const float* x, int n, std::array<float, kLpcOrder + 1>& a) {
  std::fill(a.begin(), a.end(), 0.0f);
  a[0] = 1.0f;
  // At least 13 samples are read even for a smaller n, which keeps every lag's sum below
  // non-empty; a longer input is cut to the size of windowed.
  n = std::clamp(n, kLpcOrder + 1, kPeriodSpan);
  std::array<double, kLpcOrder + 1> r{};
  // Sine window by a rotating phasor: w_i = sin(pi (i + 0.5) / n).
  const double step = std::numbers::pi / n;
  const double cs = std::cos(step);
  const double sn = std::sin(step);
  double s = std::sin(0.5 * step);
  double c = std::cos(0.5 * step);
  std::array<float, kPeriodSpan> windowed{};
  double window_power = 0.0;
  for (int i = 0; i < n; ++i) {
    windowed[static_cast<std::size_t>(i)] = static_cast<float>(x[i] * s);
    window_power += s * s;
    // Both new values need the old s and c, so the new sine is held back until the cosine has been
    // updated.
    const double next_s = s * cs + c * sn;
    c = c * cs - s * sn;
    s = next_s;
  }
  for (int k = 0; k <= kLpcOrder; ++k) {
    r[static_cast<std::size_t>(k)] = dot(windowed.data() + k, windowed.data(), n - k);
  }
  // The limit is a mean square of 1e-9 under the window, so it does not depend on n. The predictor
  // is already 1, 0, 0, ... at this point.
  if (!(r[0] > 1e-9 * window_power) || !std::isfinite(r[0])) return 0.0f;
  r[0] *= 1.0001;  // a whisper of white noise keeps the recursion well conditioned
  std::array<double, kLpcOrder + 1> lpc{};
  std::array<double, kLpcOrder + 1> previous{};
  lpc[0] = 1.0;
  double error = r[0];
  for (int i = 1; i <= kLpcOrder; ++i) {
    double acc = r[static_cast<std::size_t>(i)];
    for (int j = 1; j < i; ++j) acc += lpc[static_cast<std::size_t>(j)] * r[static_cast<std::size_t>(i - j)];
    const double k = -acc / error;
    // A reflection coefficient of magnitude 1 or more, or NaN, would make the synthesis filter
    // unstable. Stopping here keeps the coefficients and error of the last good order, with the
    // higher ones zero.
    if (!(std::fabs(k) < 1.0)) break;
    // The update pairs coefficient j with i - j, so it must read both from before this step.
    previous = lpc;
    for (int j = 1; j < i; ++j) {
      lpc[static_cast<std::size_t>(j)] =
          previous[static_cast<std::size_t>(j)] + k * previous[static_cast<std::size_t>(i - j)];
    }
    lpc[static_cast<std::size_t>(i)] = k;
    error *= 1.0 - k * k;
  }
  double widen = 1.0;
  for (int k = 1; k <= kLpcOrder; ++k) {
    // Scaling coefficient k by 0.97^k pulls the synthesis filter's poles towards zero; the twelfth
    // is multiplied by about 0.69.
    widen *= 0.97;
    a[static_cast<std::size_t>(k)] = static_cast<float>(lpc[static_cast<std::size_t>(k)] * widen);
  }
  // Dividing by the summed squares of the window undoes its loss of energy and the length
  // together; the error is the one before widening.
  return static_cast<float>(error / window_power);
}

}  // namespace corvella::voice
