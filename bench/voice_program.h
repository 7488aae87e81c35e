// The voice the trace replay streams: espeak-ng speech and a synthesised sung vowel glide,
// one after the other in a loop that repeats for as long as the stream runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvella::bench {

enum class VoiceKind : std::uint8_t { speech, sung };
inline constexpr std::size_t kVoiceKinds = 2;

class VoiceProgram {
 public:
  // speech: raw float32 mono at 48 kHz, or empty (sung phrases only).
  explicit VoiceProgram(const std::vector<float>& speech);

  // A cursor over the loop: stream position p >= 0 is index p % size(), and next() moves on by
  // one position. Before the stream starts (p < 0) it stands at index 0.
  std::size_t index(std::int64_t position) const {
    return position < 0 ? 0 : static_cast<std::size_t>(position) % samples_.size();
  }
  std::size_t next(std::size_t index) const {
    return index + 1 == samples_.size() ? 0 : index + 1;
  }
  float sample(std::size_t index) const { return samples_[index]; }
  VoiceKind kind(std::size_t index) const {
    return index < speech_end_ ? VoiceKind::speech : VoiceKind::sung;
  }
  // The largest |x[p] - x[p-1]| within a few milliseconds of p: how steep the voice itself is
  // there, the yardstick of a click.
  float local_step(std::size_t index) const { return steps_[index]; }
  // Energy (sum of squares) of the loudest 20 ms frame.
  double loudest_frame_energy() const { return loudest_; }
  std::size_t size() const { return samples_.size(); }
  std::size_t speech_samples() const { return speech_end_; }
  // n samples from stream position `position` on.
  void copy(std::int64_t position, float* out, std::size_t n) const;

 private:
  std::vector<float> samples_;
  std::size_t speech_end_;
  std::vector<float> steps_;
  double loudest_ = 0.0;
};

// Sung phrases: a glottal-pulse source through moving vowel formants, its pitch gliding over
// an octave with vibrato, each phrase followed by a breath of silence.
std::vector<float> sung_glide(double seconds);

// Where the build put the speech: speech.f32 beside the running program.
std::string speech_file();

// Raw float32 samples in the machine's byte order (little-endian where the build made them) of
// a file; empty, with a note on stderr, when it cannot be read.
std::vector<float> read_raw_f32(const std::string& path);

}  // namespace corvella::bench
