/*
 * Mixes the slots' voices into stereo blocks and converts them to device samples. Each fill
 * overload enters fill_device, which renders straight into the device buffer when the ratio is 1
 * and otherwise interpolates between queued frames. Both paths call render, which clears the mix
 * and lets mix_slot add the occupied slots. The mix and the dry voices last only until the next
 * render, so they must be used before it, whereas the queue and the position carry over between
 * fills and keep the signal continuous across device buffers.
 */
#include "audio/render.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "audio/output.h"
#include "dsp/voice_chain.h"
#include "mics/voice_taps.h"
#include "singer/slots.h"

namespace corvella {

std::atomic<std::int64_t>& measured_latency() {
  static std::atomic<std::int64_t> latency{-1};
  return latency;
}

std::int32_t to_s32(float s) {
  const double scaled = static_cast<double>(s) * 2147483648.0;
  // NaN has to be caught first: it fails both comparisons below, and casting it to an integer is
  // undefined.
  if (std::isnan(scaled)) return 0;
  // An input of 1.0 scales to 2147483648, one more than the type holds, so full scale saturates
  // here; -1.0 fits exactly.
  if (scaled >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
  if (scaled < -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(scaled);
}

std::int16_t to_s16(float s) {
  double scaled = static_cast<double>(s) * 32768.0;
  if (std::isnan(scaled)) return 0;
  if (scaled > 32767.0) scaled = 32767.0;
  if (scaled < -32768.0) scaled = -32768.0;
  return static_cast<std::int16_t>(scaled);
}

std::uint16_t to_u16(float s) {
  // Flipping the top bit shifts the range up by 32768: -32768 becomes 0, 0 becomes 0x8000 and
  // 32767 becomes 0xFFFF.
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_s16(s)) ^ 0x8000u);
}

void ResampleQueue::push_interleaved(std::span<const float> stereo) {
  // An odd trailing sample is ignored, and frames that find the ring full are dropped rather than
  // overwriting queued ones.
  for (std::size_t j = 0; j + 1 < stereo.size() && size_ < kResampleCapacity; j += 2) {
    frames_[(head_ + size_) % kResampleCapacity] = StereoFrame{stereo[j], stereo[j + 1]};
    ++size_;
  }
}

std::size_t ResampleQueue::pop_front(std::size_t n) {
  const std::size_t dropped = n < size_ ? n : size_;
  head_ = (head_ + dropped) % kResampleCapacity;
  size_ -= dropped;
  return dropped;
}

void mix_voice(std::span<const float> voice, StereoReverb& reverb, float wet_share,
               std::span<float> mix) {
  const float dry_share = 1.0f - wet_share;
  for (std::size_t j = 0; j < voice.size(); ++j) {
    const float x = voice[j];
    const auto [wet_left, wet_right] = reverb.process(x);
    mix[2 * j] += x * dry_share + wet_left * wet_share;
    mix[2 * j + 1] += x * dry_share + wet_right * wet_share;
  }
}

// ---- Render state -----------------------------------------------------------------------------

static_assert(kTappedSlots == VoiceTaps::kSingers && kTappedSlots == kSlotCount);

// A channel count of 0 is stored as 1, because fill_device divides by it.
RenderState::RenderState(std::shared_ptr<SlotTable> slots, double ratio, bool measure,
                         unsigned channels, std::shared_ptr<VoiceTaps> taps)
    : slots_(std::move(slots)), taps_(std::move(taps)), ratio_(ratio), measure_(measure), channels_(channels == 0 ? 1 : channels) {}

void RenderState::render(std::size_t f) {
  if (f > kMaxBlockFrames) f = kMaxBlockFrames;
  std::fill_n(mix_.begin(), 2 * f, 0.0f);
  // Clearing the pointers keeps a slot that is skipped in this block from handing its previous
  // voice to the taps.
  dry_voices_.fill(nullptr);
  for (std::size_t i = 0; i < SlotTable::size(); ++i) {
    if (measure_ && i == 0) continue;  // slot 0's phone feeds the click probe instead
    mix_slot(i, f);
  }
  if (measure_) {
    // Slot 0's samples go to the probe raw: no voice chain, no reverb, and no check that a phone
    // holds the slot.
    const std::span<float> heard(probe_block_.data(), f);
    (*slots_)[0].jitter.read_block(heard);
    probe_.run(heard, std::span<float>(mix_.data(), 2 * f), measured_latency());
  }
  // This waits until all slots are mixed, since one call passes the whole set of voices; slot 0
  // stays null in measure mode.
  if (taps_) taps_->write(std::span<const float* const, kTappedSlots>(dry_voices_), f);
}

void RenderState::mix_slot(std::size_t index, std::size_t f) {
  SingerSlot& slot = (*slots_)[index];
  if (slot.phone_id.load(std::memory_order_acquire) == 0) return;
  // The guard lasts to the end of the function, so the chain, the reverb and the wave recording
  // all run under the lock.
  const std::lock_guard chain_guard(slot.chain_lock);
  const std::span<float> voice(slot.scratch.data(), f);
  slot.jitter.read_block(voice);
  // One load serves the whole block, so the chain, the gate test and the reverb share work from
  // the same values.
  const VoiceSettingsValues settings = slot.settings.load();
  slot.chain.process(voice, settings, slot.output_peak);
  if (taps_) {
    // The voice lives in the slot's scratch, and the taps read it only after this lock is
    // released, so they get a copy owned by the render state.
    std::copy(voice.begin(), voice.end(), dry_[index].begin());
    dry_voices_[index] = dry_[index].data();
  }
  // The window says so when the noise filter holds the voice shut.
  slot.gate_shut.store(settings.gateOn > 0.5f && slot.chain.gate_gain < kGateShutGain,
                       std::memory_order_relaxed);
  // The setting is a percentage: 30 gives a wet share of 0.3 and leaves 0.7 for the dry voice.
  mix_voice(voice, slot.reverb, settings.reverb / 100.0f, std::span<float>(mix_.data(), 2 * f));
  slot.record_wave(voice);
}

void RenderState::fill(std::span<float> out) { fill_device(out); }
void RenderState::fill(std::span<std::int32_t> out) { fill_device(out); }
void RenderState::fill(std::span<std::int16_t> out) { fill_device(out); }
void RenderState::fill(std::span<std::uint16_t> out) { fill_device(out); }

template <typename T>
void RenderState::fill_device(std::span<T> out) {
  const std::size_t channels = channels_;
  const std::size_t frames = out.size() / channels;
  if (ratio_ == 1.0) {
    fill_direct(out, frames);
  } else {
    fill_resampled(out, frames);
  }
  // A buffer that is not a whole number of frames gets silence in its incomplete tail.
  for (std::size_t i = frames * channels; i < out.size(); ++i) out[i] = DeviceSample<T>::kSilence;
}

template <typename T>
void RenderState::fill_direct(std::span<T> out, std::size_t frames) {
  // With blocks of 256, a 600-frame buffer is rendered as 256, 256 and 88 frames, each written out
  // before the next render replaces the mix.
  for_each_block(frames, kMaxBlockFrames, [&](std::size_t first, std::size_t count) {
    render(count);
    for (std::size_t j = 0; j < count; ++j) {
      write_frame(out.subspan((first + j) * channels_, channels_), mix_[2 * j], mix_[2 * j + 1]);
    }
  });
}

template <typename T>
void RenderState::fill_resampled(std::span<T> out, std::size_t frames) {
  for (std::size_t n = 0; n < frames; ++n) {
    const std::span<T> frame = out.subspan(n * channels_, channels_);
    auto i = static_cast<std::size_t>(position_);
    // Interpolation needs frames i and i + 1, so chunks are rendered until both are queued. The
    // room test comes first because push_interleaved would drop what doesn't fit.
    while (i + 1 >= queue_.size() && queue_.room() >= kResampleChunk) {
      render(kResampleChunk);
      queue_.push_interleaved(std::span<const float>(mix_.data(), 2 * kResampleChunk));
    }
    if (i + 1 >= queue_.size()) {
      // Unreachable for device rates of kMinDeviceRate and above.
      write_frame(frame, 0.0f, 0.0f);
      continue;
    }
    // The fraction of the position weighs the two frames: at 2.25, t is 0.25 and the output is
    // three quarters of frame 2 plus one quarter of frame 3.
    const float t = static_cast<float>(position_ - static_cast<double>(i));
    const StereoFrame& a = queue_[i];
    const StereoFrame& b = queue_[i + 1];
    write_frame(frame, a.left + t * (b.left - a.left), a.right + t * (b.right - a.right));
    position_ += ratio_;
    // Above a ratio of 2 one step can pass beyond the queued frames: drop what is there and
    // keep the rest of the step in the position, so the next frame renders far enough ahead.
    const auto whole = static_cast<std::size_t>(position_);
    // Only the frames really dropped are subtracted. At a ratio of 48 with 16 frames queued,
    // position 0.5 moves to 48.5, 16 frames go and 32.5 remains; the next pass then renders a
    // chunk and reads frames 32 and 33.
    position_ -= static_cast<double>(queue_.pop_front(whole));
  }
}

}  // namespace corvella
