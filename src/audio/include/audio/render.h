// The render path driven by the output worker: the per-block mix of every active slot (with
// the measure-mode click probe in place of slot 0), and the conversion of the stereo mix to the device's channels,
// rate and sample format. Everything here runs on the audio worker and never allocates.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/click_probe.h"
#include "base/units.h"

namespace corvella {

class SlotTable;
class StereoReverb;
class VoiceTaps;

constexpr std::size_t kResampleChunk = 64;    // frames rendered ahead at a time when resampling
constexpr std::size_t kResampleCapacity = 1024;

// ---- Sample conversions -----------------------------------------------------------------------

inline float to_f32(float s) { return s; }  // float output is never clipped
std::int32_t to_s32(float s);   // s * 2^31 in double, truncated, saturating; NaN gives 0
std::int16_t to_s16(float s);   // s * 32768 clamped to the 16-bit range, truncated; NaN gives 0
std::uint16_t to_u16(float s);  // the signed 16-bit pattern in offset binary

template <typename T>
struct DeviceSample;
template <>
struct DeviceSample<float> {
  static constexpr float kSilence = 0.0f;
  static float from(float s) { return to_f32(s); }
};
template <>
struct DeviceSample<std::int32_t> {
  static constexpr std::int32_t kSilence = 0;
  static std::int32_t from(float s) { return to_s32(s); }
};
template <>
struct DeviceSample<std::int16_t> {
  static constexpr std::int16_t kSilence = 0;
  static std::int16_t from(float s) { return to_s16(s); }
};
template <>
struct DeviceSample<std::uint16_t> {
  static constexpr std::uint16_t kSilence = 0x8000;
  static std::uint16_t from(float s) { return to_u16(s); }
};

// Writes one stereo frame into a device frame of out.size() channels: mono gets the average,
// stereo gets left and right, wider layouts get left, right and silence.
template <typename T>
void write_frame(std::span<T> out, float left, float right) {
  using Sample = DeviceSample<T>;
  if (out.size() == 1) {
    out[0] = Sample::from((left + right) * 0.5f);
    return;
  }
  if (out.size() < 2) return;
  out[0] = Sample::from(left);
  out[1] = Sample::from(right);
  for (std::size_t ch = 2; ch < out.size(); ++ch) out[ch] = Sample::kSilence;
}

// Calls fn(offset, count) for consecutive blocks of at most `block` frames covering `frames`.
template <typename Fn>
void for_each_block(std::size_t frames, std::size_t block, Fn&& fn) {
  for (std::size_t done = 0; done < frames;) {
    const std::size_t count = frames - done < block ? frames - done : block;
    fn(done, count);
    done += count;
  }
}

// ---- Buffers ----------------------------------------------------------------------------------

// Interleaved stereo, left then right, for up to one render block.
using MixBuffer = std::array<float, 2 * kMaxBlockFrames>;

struct StereoFrame {
  float left = 0.0f;
  float right = 0.0f;
};

// Fixed-capacity ring of 48 kHz frames waiting for the resampler.
class ResampleQueue {
 public:
  std::size_t size() const { return size_; }
  std::size_t room() const { return kResampleCapacity - size_; }
  const StereoFrame& operator[](std::size_t i) const {
    return frames_[(head_ + i) % kResampleCapacity];
  }
  // Appends the frames of an interleaved stereo block; the caller keeps within room().
  void push_interleaved(std::span<const float> stereo);
  // Drops up to n frames from the front; returns how many were dropped.
  std::size_t pop_front(std::size_t n);

 private:
  std::array<StereoFrame, kResampleCapacity> frames_{};
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// Adds x * (1 - w) + wet * w of one voice block to the mix, running the reverb on every sample.
void mix_voice(std::span<const float> voice, StereoReverb& reverb, float wet_share,
               std::span<float> mix);

// ---- Render state -----------------------------------------------------------------------------

// Lowest device rate the resampler serves: it then consumes up to 48 queued frames per device
// frame, and the queue must hold the frames ahead of the position plus one rendered chunk.
constexpr std::uint32_t kMinDeviceRate = 1000;

inline constexpr std::size_t kTappedSlots = 6;

// The audio worker's state: mixes the slots and feeds the device buffer.
class RenderState {
 public:
  // ratio = 48000 / device rate (exactly 1.0 at 48 kHz); device_rate must be >= kMinDeviceRate.
  // `taps`, when given, receives every slot's dry voice of each block (the microphones).
  RenderState(std::shared_ptr<SlotTable> slots, double ratio, bool measure,
              unsigned channels, std::shared_ptr<VoiceTaps> taps = nullptr);

  // Mixes f frames (1 to 256) into the first 2f cells of the mix buffer.
  void render(std::size_t f);
  const MixBuffer& mix() const { return mix_; }

  // The output callback variants: fill the whole interleaved device buffer.
  void fill(std::span<float> out);
  void fill(std::span<std::int32_t> out);
  void fill(std::span<std::int16_t> out);
  void fill(std::span<std::uint16_t> out);

  const ClickProbe& probe() const { return probe_; }
  const ResampleQueue& queue() const { return queue_; }
  double position() const { return position_; }
  unsigned channels() const { return channels_; }

 private:
  template <typename T>
  void fill_device(std::span<T> out);
  template <typename T>
  void fill_direct(std::span<T> out, std::size_t frames);
  template <typename T>
  void fill_resampled(std::span<T> out, std::size_t frames);
  void mix_slot(std::size_t index, std::size_t f);

  std::shared_ptr<SlotTable> slots_;
  std::shared_ptr<VoiceTaps> taps_;
  // Each slot's voice of the current block after its chain, before reverb and mix; null for
  // a slot that is silent in it.
  std::array<std::array<float, kMaxBlockFrames>, kTappedSlots> dry_{};
  std::array<const float*, kTappedSlots> dry_voices_{};
  double ratio_;
  double position_ = 0.0;
  bool measure_;
  unsigned channels_;
  MixBuffer mix_{};
  std::array<float, kMaxBlockFrames> probe_block_{};
  ResampleQueue queue_;
  ClickProbe probe_;
};

}  // namespace corvella
