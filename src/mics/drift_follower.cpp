#include "mics/drift_follower.h"

#include <algorithm>
#include <cmath>

namespace corvella {
namespace {

// The controller: a critically damped PI loop with a natural frequency of 0.2 rad/s (it
// settles a new drift in about half a minute, far below any pitch wobble), on the error
// smoothed over half a second.
constexpr double kLoopOmega = 0.2;
constexpr double kSmoothing_s = 0.5;
// Half the correction may come from the integral: room for ±1000 ppm of lasting drift.
constexpr double kMaxIntegral = DriftFollower::kMaxCorrection / 2.0;
// Arrivals are judged over windows of this length; the shortfall is the larger of the last two.
constexpr double kWindow_s = 1.0;

// Below any level the ring can stand at: no pull seen yet.
constexpr double kNoLevel = -1e18;

// Catmull-Rom (cubic Hermite) through four points, at t in [0, 1) between b and c.
float hermite(float a, float b, float c, float d, float t) {
  const float c1 = 0.5f * (c - a);
  const float c2 = a - 2.5f * b + 2.0f * c - 0.5f * d;
  const float c3 = 0.5f * (d - a) + 1.5f * (b - c);
  return ((c3 * t + c2) * t + c1) * t + b;
}

}  // namespace

DriftFollower::DriftFollower(FrameRing& ring, std::size_t max_frames, double rate)
    : ring_(ring),
      channels_(ring.channels()),
      max_frames_(max_frames),
      rate_(rate),
      stage_(
          (static_cast<std::size_t>(static_cast<double>(max_frames) * (1.0 + kMaxCorrection)) + 2) *
              ring.channels(),
          0.0f),
      history_(4 * ring.channels(), 0.0f) {
  reset();
}

void DriftFollower::reset() {
  std::fill(history_.begin(), history_.end(), 0.0f);
  frac_ = 0.0;
  ratio_ = 1.0;
  integral_ = 0.0;
  smoothed_error_ = 0.0;
  leftover_ = 0.0;
  primed_ = false;
  last_frames_ = 0;
  sudden_backlog_ = 0.0;
  lingering_frames_ = 0.0;
  forget_level();
  window_started_ = false;
  window_frames_ = 0.0;
  shortfall_now_ = shortfall_before_ = 0.0;
  target_ = kMarginFrames;
}

void DriftFollower::pull(std::span<float> out, std::size_t frames, double elapsed) {
  frames = std::min({frames, max_frames_, out.size() / channels_});
  const double lateness = elapsed - static_cast<double>(last_frames_);
  last_frames_ = frames;
  const std::size_t available = ring_.available();
  // What arrived since the last pull (nothing to compare with right after priming).
  const double arrived = primed_ ? static_cast<double>(available) - leftover_ : 0.0;
  const double level_before = primed_ ? leftover_ : static_cast<double>(available);
  if (primed_) track_arrivals(arrived, static_cast<double>(frames) * ratio_);
  target_ = std::max(static_cast<double>(ring_.largest_block()),
                     std::max(shortfall_now_, shortfall_before_)) +
            kMarginFrames;
  if (!primed_) {
    prime(frames);
    if (!primed_) {
      std::fill_n(out.begin(), frames * channels_, 0.0f);
      return;
    }
  }
  const auto needed =
      static_cast<std::size_t>(std::floor(frac_ + static_cast<double>(frames) * ratio_));
  const std::size_t have = std::min(ring_.available(), needed);
  const std::size_t got = ring_.read(std::span<float>(stage_.data(), have * channels_));
  if (got < needed) {
    // The rest of this pull is made from silence; the ring fills to the target again.
    underruns_.fetch_add(1, std::memory_order_relaxed);
    std::fill(stage_.begin() + static_cast<std::ptrdiff_t>(got * channels_),
              stage_.begin() + static_cast<std::ptrdiff_t>(needed * channels_), 0.0f);
    primed_ = false;
    smoothed_error_ = 0.0;
  }
  std::size_t next = 0;
  for (std::size_t j = 0; j < frames; ++j) {
    interpolate(out.data() + j * channels_);
    frac_ += ratio_;
    while (frac_ >= 1.0 && next < needed) {
      shift_in(stage_.data() + next * channels_);
      ++next;
      frac_ -= 1.0;
    }
  }
  // Read again: a block the writer put in while this pull ran counts with this pull, whose
  // lateness let it in.
  leftover_ = static_cast<double>(ring_.available());
  if (!primed_) return;
  const double error =
      drop_backlog(leftover_ - target_, leftover_ - level_before, lateness, frames);
  control(track_level(error, frames), frames);
}

// The highest the ring stood after a pull over the last two spans of two writer's blocks: what
// the controller holds at the target. Where the writes fall against the pulls moves the level
// after one pull by up to a block (a pull that finds no block, then one that finds two), and
// holding the average there instead would keep a block more in the ring for as long as that
// pattern lasts, then take seconds to give it back.
double DriftFollower::track_level(double error, std::size_t frames) {
  level_peak_now_ = std::max(level_peak_now_, error);
  level_frames_ += static_cast<double>(frames);
  const double span = 2.0 * static_cast<double>(std::max<std::size_t>(ring_.largest_block(), 1));
  const double peak = std::max(level_peak_now_, level_peak_before_);
  if (level_frames_ >= span) {
    level_peak_before_ = level_peak_now_;
    level_peak_now_ = kNoLevel;
    level_frames_ = 0.0;
  }
  return peak;
}

// A backlog (the reader stalled, or the writer ran ahead) is dropped at once when it is large,
// and when a sudden one lingers; returns the error that remains.
double DriftFollower::drop_backlog(double error, double surplus, double lateness,
                                   std::size_t frames) {
  // Arrivals come in whole blocks, so a pull may find one block more than it takes.
  const bool sudden = surplus > static_cast<double>(ring_.largest_block()) + kLingerFrames ||
                      (lateness > kLingerFrames && surplus > kLingerFrames);
  if (sudden) {
    sudden_backlog_ = surplus;
    lingering_frames_ = 0.0;
  } else if (error <= kLingerFrames) {
    sudden_backlog_ = 0.0;  // caught up
  } else if (sudden_backlog_ > 0.0) {
    lingering_frames_ += static_cast<double>(frames);
  }
  double excess = 0.0;
  if (error > kJumpFrames) {
    excess = error;
  } else if (sudden_backlog_ > 0.0 && lingering_frames_ >= kLingerSeconds * rate_) {
    excess = std::min(error, sudden_backlog_);
  } else {
    return error;
  }
  const auto skipped = static_cast<std::size_t>(excess);
  ring_.skip(skipped);
  leftover_ -= static_cast<double>(skipped);
  smoothed_error_ = 0.0;
  sudden_backlog_ = 0.0;
  forget_level();
  jumps_.fetch_add(1, std::memory_order_relaxed);
  return error - static_cast<double>(skipped);
}

// Waits for the target plus one pull, then drops what lies beyond it: the newest frames play.
void DriftFollower::prime(std::size_t frames) {
  const double wanted = target_ + static_cast<double>(frames);
  const auto available = static_cast<double>(ring_.available());
  if (available < wanted) return;
  ring_.skip(static_cast<std::size_t>(available - wanted));
  primed_ = true;
  window_started_ = false;
}

void DriftFollower::track_arrivals(double arrival, double taken) {
  const double shortfall = taken - arrival;
  if (!window_started_) {
    shortfall_max_ = shortfall;
    window_started_ = true;
    return;
  }
  shortfall_max_ = std::max(shortfall_max_, shortfall);
  if (window_frames_ >= kWindow_s * rate_) {
    shortfall_before_ = shortfall_now_;
    shortfall_now_ = std::max(0.0, shortfall_max_);
    shortfall_max_ = shortfall;
    window_frames_ = 0.0;
  }
}

void DriftFollower::forget_level() {
  level_peak_now_ = level_peak_before_ = kNoLevel;
  level_frames_ = 0.0;
}

void DriftFollower::control(double error, std::size_t frames) {
  const double dt = static_cast<double>(frames) / rate_;
  window_frames_ += static_cast<double>(frames);
  smoothed_error_ += std::min(1.0, dt / kSmoothing_s) * (error - smoothed_error_);
  // Fill dynamics: d(error)/dt = -rate * correction; the gains place both poles at -omega.
  const double kp = 2.0 * kLoopOmega / rate_;
  const double ki = kLoopOmega * kLoopOmega / rate_;
  integral_ = std::clamp(integral_ + ki * smoothed_error_ * dt, -kMaxIntegral, kMaxIntegral);
  ratio_ = 1.0 + std::clamp(kp * smoothed_error_ + integral_, -kMaxCorrection, kMaxCorrection);
}

void DriftFollower::shift_in(const float* frame) {
  for (std::size_t c = 0; c < channels_; ++c) {
    float* h = history_.data() + 4 * c;
    h[0] = h[1];
    h[1] = h[2];
    h[2] = h[3];
    h[3] = frame[c];
  }
}

void DriftFollower::interpolate(float* out) const {
  const auto t = static_cast<float>(frac_);
  for (std::size_t c = 0; c < channels_; ++c) {
    const float* h = history_.data() + 4 * c;
    out[c] = hermite(h[0], h[1], h[2], h[3], t);
  }
}

}  // namespace corvella
