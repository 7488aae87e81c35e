/*
 * Passes audio frames from one producer thread to one consumer thread through two counts that only
 * grow. Each side stores only its own count and reads the other's with acquire, so their
 * difference is the number of frames waiting. The counts are masked only to find a slot in the
 * sample array. A write goes in whole or is refused, while reading and skipping take whatever is
 * there up to the request.
 */
#include "mics/frame_ring.h"

#include <algorithm>
#include <bit>

namespace corvella {

// A power of two lets a mask replace the modulo: 1000 frames become 1024, mask 1023. The minimum
// of one channel keeps the division in read() valid.
FrameRing::FrameRing(std::size_t channels, std::size_t capacity_frames)
    : channels_(std::max<std::size_t>(channels, 1)),
      capacity_(std::bit_ceil(std::max<std::size_t>(capacity_frames, 1))),
      samples_(channels_ * capacity_, 0.0f) {}

bool FrameRing::write(std::span<const float* const> sources, std::size_t frames) {
  const std::uint64_t written = written_.load(std::memory_order_relaxed);
  // Acquire: the consumer's reads of the frames it freed happen before we overwrite them.
  const std::uint64_t taken = read_.load(std::memory_order_acquire);
  // With capacity 1024, written 5000 and taken 4200, 800 frames wait and 224 are free: a block of
  // 224 fits, one of 256 is refused.
  if (capacity_ - static_cast<std::size_t>(written - taken) < frames) return false;
  const std::size_t mask = capacity_ - 1;
  for (std::size_t c = 0; c < channels_; ++c) {
    const float* source = c < sources.size() ? sources[c] : nullptr;
    for (std::size_t j = 0; j < frames; ++j) {
      const std::size_t frame = static_cast<std::size_t>(written + j) & mask;
      samples_[frame * channels_ + c] = source ? source[j] : 0.0f;
    }
  }
  // Only the producer stores this, so a separate load and store lose no update.
  if (frames > largest_block_.load(std::memory_order_relaxed)) {
    largest_block_.store(frames, std::memory_order_relaxed);
  }
  // Release: the frames are in place before the consumer can see the new count.
  written_.store(written + frames, std::memory_order_release);
  return true;
}

// For the consumer thread: its own count needs no ordering, and the producer can only raise the
// result afterwards.
std::size_t FrameRing::available() const {
  return static_cast<std::size_t>(written_.load(std::memory_order_acquire) -
                                  read_.load(std::memory_order_relaxed));
}

std::size_t FrameRing::read(std::span<float> out) {
  const std::uint64_t taken = read_.load(std::memory_order_relaxed);
  const std::size_t frames = std::min(out.size() / channels_, available());
  const std::size_t mask = capacity_ - 1;
  for (std::size_t j = 0; j < frames; ++j) {
    const std::size_t frame = static_cast<std::size_t>(taken + j) & mask;
    std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(frame * channels_), channels_,
                out.begin() + static_cast<std::ptrdiff_t>(j * channels_));
  }
  // Release: our reads of these frames are done before the producer may reuse them.
  read_.store(taken + frames, std::memory_order_release);
  return frames;
}

std::size_t FrameRing::skip(std::size_t frames) {
  const std::uint64_t taken = read_.load(std::memory_order_relaxed);
  const std::size_t skipped = std::min(frames, available());
  // Moving the count is enough to drop frames; the samples stay until the producer overwrites
  // them.
  read_.store(taken + skipped, std::memory_order_release);
  return skipped;
}

}  // namespace corvella
