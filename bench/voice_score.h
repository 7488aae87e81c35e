// Scores what the reader played against the voice it was sent, at the stream position the
// reader says each output block plays: per 20 ms voiced frame, dropouts and the log-spectral
// distance on frames a loss touched; clicks; latency from capture to playback.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "voice_program.h"

namespace corvella::bench {

struct VoiceFigures {
  std::uint64_t voiced = 0;    // 20 ms frames with voice in the input
  std::uint64_t dropouts = 0;  // of them, output 20 dB or more below the input
  std::uint64_t touched = 0;   // of them, frames a loss touched
  double lsd_sum_db = 0.0;     // log-spectral distance summed over the touched frames
  std::uint64_t clicks = 0;
  double latency_sum_s = 0.0;  // capture to playback, over every output sample
  std::uint64_t samples = 0;
  double lsd_db() const { return touched ? lsd_sum_db / static_cast<double>(touched) : 0.0; }
  double latency_ms() const {
    return samples ? latency_sum_s / static_cast<double>(samples) * 1000.0 : 0.0;
  }
};

class VoiceScore {
 public:
  VoiceScore(const VoiceProgram& program, double phone_rate);

  // One output block of 48 kHz samples read at read_s, whose sample j plays stream position
  // first_position + j; touched: a loss reached this block.
  void block(std::span<const float> out, std::int64_t first_position, bool touched,
             double read_s);

  const VoiceFigures& figures(VoiceKind kind) const {
    return figures_[static_cast<std::size_t>(kind)];
  }

 private:
  static constexpr std::size_t kFrame = 960;
  static constexpr std::size_t kFft = 1024;

  void end_frame();
  double log_spectral_distance();
  void power_spectrum(const std::array<float, kFrame>& frame, std::vector<double>& power);

  const VoiceProgram& program_;
  double phone_rate_;
  std::array<float, kFrame> out_{};
  std::array<float, kFrame> in_{};
  std::size_t filled_ = 0;
  bool frame_touched_ = false;
  std::int64_t frame_position_ = 0;
  VoiceKind frame_kind_ = VoiceKind::speech;
  std::array<VoiceFigures, kVoiceKinds> figures_{};
  float previous_out_ = 0.0f;
  bool started_ = false;
  std::uint64_t since_click_ = 0;
  std::vector<double> window_;
  std::vector<std::complex<double>> twiddles_;
  std::vector<std::complex<double>> bins_;
  std::vector<double> power_out_;
  std::vector<double> power_in_;
};

}  // namespace corvella::bench
