#include "voice_score.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvella::bench {

namespace {

constexpr double kRate = 48000.0;
// A voiced frame carries at least 1/1000 (-30 dB) of the energy of the loudest input frame.
constexpr double kVoicedFraction = 0.001;
// A dropout frame plays 20 dB (energy ratio 100) or more below its input.
constexpr double kDropoutRatio = 0.01;
// A click: an output step above twice the input's steepest step near the position played (a
// one-sample skip can give exactly twice) plus 1 % of full scale; one per 5 ms at most.
constexpr float kClickFactor = 2.0f;
constexpr float kClickFloor = 0.01f;
constexpr std::uint64_t kClickSpacing = 240;
// The spectral distance looks at 90 Hz to 8 kHz, the voice's band, and treats power more than
// 60 dB below the input's strongest bin as that floor, so that silence scores a finite distance.
constexpr double kLowHz = 90.0;
constexpr double kHighHz = 8000.0;
constexpr double kFloorRatio = 1e-6;

}  // namespace

VoiceScore::VoiceScore(const VoiceProgram& program, double phone_rate)
    : program_(program),
      phone_rate_(phone_rate),
      since_click_(kClickSpacing),
      window_(kFrame),
      twiddles_(kFft / 2),
      bins_(kFft),
      power_out_(kFft / 2),
      power_in_(kFft / 2) {
  for (std::size_t i = 0; i < kFrame; ++i) {
    window_[i] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                      static_cast<double>(kFrame));
  }
  for (std::size_t k = 0; k < kFft / 2; ++k) {
    twiddles_[k] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) /
                                       static_cast<double>(kFft));
  }
}

void VoiceScore::block(std::span<const float> out, std::int64_t first_position, bool touched,
                       double read_s) {
  // Latency, summed in closed form over the block: sample j plays at read_s + j / kRate and was
  // captured at (first_position + j + 1) / phone_rate.
  const auto count = static_cast<double>(out.size());
  const double sum_j = count * (count - 1.0) / 2.0;
  VoiceFigures& at_start = figures_[static_cast<std::size_t>(
      program_.kind(program_.index(first_position)))];
  at_start.latency_sum_s += count * (read_s - static_cast<double>(first_position + 1) / phone_rate_) +
                            sum_j * (1.0 / kRate - 1.0 / phone_rate_);
  at_start.samples += out.size();

  std::size_t index = program_.index(first_position);
  for (std::size_t j = 0; j < out.size(); ++j, index = program_.next(index)) {
    const bool streaming = first_position + static_cast<std::int64_t>(j) >= 0;
    // The first sample scored has no step before it.
    const float step = started_ ? std::fabs(out[j] - previous_out_) : 0.0f;
    started_ = true;
    previous_out_ = out[j];
    ++since_click_;
    if (step > kClickFloor && since_click_ >= kClickSpacing) {
      const float steepest = streaming ? program_.local_step(index) : 0.0f;
      if (step > kClickFactor * steepest + kClickFloor) {
        ++figures_[static_cast<std::size_t>(program_.kind(index))].clicks;
        since_click_ = 0;
      }
    }
    if (filled_ == 0) {
      frame_kind_ = program_.kind(index);
      frame_touched_ = false;
      frame_position_ = first_position + static_cast<std::int64_t>(j);
    }
    frame_touched_ = frame_touched_ || touched;
    out_[filled_] = out[j];
    if (++filled_ == kFrame) {
      end_frame();
      filled_ = 0;
    }
  }
}

void VoiceScore::end_frame() {
  // The input the frame stands for: kFrame samples on from where its first sample plays. A
  // reader that takes out or puts in periods, or conceals, plays the voice at its own pace
  // within the frame; its spectrum is still the voice's.
  program_.copy(frame_position_, in_.data(), kFrame);
  double energy_in = 0.0;
  double energy_out = 0.0;
  for (std::size_t i = 0; i < kFrame; ++i) {
    energy_in += double{in_[i]} * in_[i];
    energy_out += double{out_[i]} * out_[i];
  }
  if (energy_in < kVoicedFraction * program_.loudest_frame_energy()) return;
  VoiceFigures& f = figures_[static_cast<std::size_t>(frame_kind_)];
  ++f.voiced;
  if (energy_out <= kDropoutRatio * energy_in) ++f.dropouts;
  if (frame_touched_) {
    ++f.touched;
    f.lsd_sum_db += log_spectral_distance();
  }
}

// Root mean square over the voice's band of the difference of the two frames' Hann-windowed
// power spectra, in dB (10 log10 of power).
double VoiceScore::log_spectral_distance() {
  power_spectrum(in_, power_in_);
  power_spectrum(out_, power_out_);
  const auto low = static_cast<std::size_t>(kLowHz / kRate * kFft);
  const auto high = static_cast<std::size_t>(kHighHz / kRate * kFft);
  double strongest = 0.0;
  for (std::size_t k = low; k <= high; ++k) strongest = std::max(strongest, power_in_[k]);
  const double floor = std::max(strongest * kFloorRatio, 1e-30);
  double sum = 0.0;
  for (std::size_t k = low; k <= high; ++k) {
    const double d = 10.0 * std::log10(std::max(power_out_[k], floor) / std::max(power_in_[k], floor));
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(high - low + 1));
}

// Iterative radix-2 FFT of the windowed, zero-padded frame.
void VoiceScore::power_spectrum(const std::array<float, kFrame>& frame,
                                std::vector<double>& power) {
  for (std::size_t i = 0; i < kFft; ++i) {
    bins_[i] = i < kFrame ? std::complex<double>(frame[i] * window_[i], 0.0) : std::complex<double>();
  }
  for (std::size_t i = 1, j = 0; i < kFft; ++i) {
    std::size_t bit = kFft >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(bins_[i], bins_[j]);
  }
  for (std::size_t len = 2; len <= kFft; len <<= 1) {
    const std::size_t stride = kFft / len;
    for (std::size_t start = 0; start < kFft; start += len) {
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> t = twiddles_[k * stride] * bins_[start + k + len / 2];
        bins_[start + k + len / 2] = bins_[start + k] - t;
        bins_[start + k] += t;
      }
    }
  }
  for (std::size_t k = 0; k < kFft / 2; ++k) power[k] = std::norm(bins_[k]);
}

}  // namespace corvella::bench
