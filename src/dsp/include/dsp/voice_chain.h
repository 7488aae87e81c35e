// Per-phone voice processing: low cut, noise gate, auto-level, volume, limiter, and the reverb.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace corvella {

// Plain copy of one phone's six voice settings (defaults: a new phone's settings).
struct VoiceSettingsValues {
  float volume = 6.0f;   // dB
  float gate = -50.0f;   // dB RMS threshold
  float level = 0.6f;    // auto-level strength 0..1
  float gateOn = 1.0f;   // on when > 0.5
  float lowCut = 1.0f;   // on when > 0.5
  float reverb = 20.0f;  // wet share in percent
};

// The live settings of a slot: six 32-bit atomic cells. The window stores, the audio thread
// loads once per block; a block sees an old or a new value of a cell, never a torn one.
struct VoiceSettings {
  std::atomic<float> volume{6.0f};
  std::atomic<float> gate{-50.0f};
  std::atomic<float> level{0.6f};
  std::atomic<float> gateOn{1.0f};
  std::atomic<float> lowCut{1.0f};
  std::atomic<float> reverb{20.0f};

  VoiceSettingsValues load() const;               // relaxed loads of all six cells
  void store(const VoiceSettingsValues& values);  // relaxed stores of all six cells
};

struct Biquad {
  float b0, b1, b2, a1, a2;
  float s1 = 0.0f, s2 = 0.0f;
};

class VoiceChain {
 public:
  VoiceChain();
  // Processes `block` in place with `settings` read once at the start, then raises
  // `output_peak` to the block's largest |output| (compare-exchange maximum).
  void process(std::span<float> block, const VoiceSettingsValues& settings,
               std::atomic<float>& output_peak);
  void process(std::span<float> block, const VoiceSettings& settings,
               std::atomic<float>& output_peak) {
    process(block, settings.load(), output_peak);
  }

  // The recurrence detector of the gate. A tap, a knock or a thump is one strike that rings
  // down; a voice repeats its strongest peak every pitch period (at most 12.5 ms, 80 Hz) and
  // noise keeps making peaks as strong as the last ones. It looks at the input as it arrives,
  // before the low cut, whose own ringing would round a low tap's first milliseconds into a
  // swell. Peaks are kept per 1 ms segment. A peak recurs only where the wave has swung
  // through zero shortly before: a voice and noise do many times a period, while the pressure
  // of a hand setting the phone down is one slow swing whose top would otherwise match itself
  // for milliseconds.
  static constexpr std::size_t kSegment = 48;
  static constexpr std::size_t kSegments = 16;
  struct Recurrence {
    std::array<float, kSegments> segment_peaks{};  // ring of finished segments
    std::uint32_t newest = 0;                      // ring index of the last finished segment
    std::uint32_t filled = 0;                      // samples in the current segment
    float current_peak = 0.0f;                     // largest |x| of the current segment
    float earlier_peak = 0.0f;          // what a peak must reach to recur: earlier segments' peaks
                                        // (2 ms old and older), each times the share for its age
    std::uint32_t since = 0xffffffffu;  // samples since a peak recurred
    std::uint32_t since_crossing = 0xffffffffu;  // samples since the input changed sign
    bool positive = false;                       // the sign of the last input sample
  };

  // State, visible to tests.
  std::uint64_t hold = 0;
  std::uint64_t open_count = 0;
  Recurrence recurrence;
  Biquad section1;
  Biquad section2;
  float mean_square = 0.0f;
  float gate_gain = 0.0f;
  float peak = 0.0f;
  float level_envelope = 0.0f;
  float limiter_gain = 1.0f;

 private:
  struct BlockParams;
  // Longest stretch handled by one round of the three passes below.
  static constexpr std::size_t kChunk = 256;

  // Input clamp, recurrence detector, low cut, detectors, gate and level envelope: turns the
  // chunk into the gated signal and records the envelope after each sample.
  void gate_pass(std::span<float> chunk, std::span<float> envelope, const BlockParams& p);
  // Auto-level and volume: no state carried between samples, so neighbouring samples run side
  // by side.
  void level_pass(std::span<float> chunk, std::span<const float> envelope, const BlockParams& p);
  // Limiter and final clip; returns the chunk's largest |output|.
  float limit_pass(std::span<float> chunk);
};

// Raises `cell` to `value` when larger (both non-negative), lock-free.
void atomic_peak_max(std::atomic<float>& cell, float value);

// Two sides of eight damped combs in parallel followed by four all-passes in series. Every delay
// line is a power-of-two ring read `length` samples behind one shared write index, which gives
// exactly the output of a circular buffer of that length with less bookkeeping per sample.
class StereoReverb {
 public:
  StereoReverb();  // allocates every delay line once
  // One chain output sample in, the left and right wet samples out.
  std::pair<float, float> process(float x);

  static constexpr std::size_t kCombs = 8;
  static constexpr std::size_t kAllpasses = 4;

  struct Side {
    std::array<std::uint32_t, kCombs> comb_lengths{};
    std::array<std::uint32_t, kAllpasses> allpass_lengths{};
    std::array<float, kCombs> comb_stores{};  // the combs' damping low-pass states
  };
  Side left;
  Side right;

 private:
  std::vector<float> lines_;
  std::uint32_t write_index_ = 0;
};

}  // namespace corvella
