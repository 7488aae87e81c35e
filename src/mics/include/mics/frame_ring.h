// A fixed-capacity ring of interleaved float frames between exactly one producer thread and one
// consumer thread: no lock, no allocation after construction. The audio worker writes whole
// blocks; a PipeWire process callback reads them at its own pace.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvella {

class FrameRing {
 public:
  // `capacity_frames` is rounded up to a power of two.
  FrameRing(std::size_t channels, std::size_t capacity_frames);
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  std::size_t channels() const { return channels_; }
  std::size_t capacity() const { return capacity_; }
  // The largest block written so far (either side): how far one late write can let the
  // reader's stock fall.
  std::size_t largest_block() const { return largest_block_.load(std::memory_order_relaxed); }

  // Producer side: appends `frames` frames whose channel c comes from sources[c] (a null
  // source is silence), whole or not at all. False when there is no room (nothing written).
  bool write(std::span<const float* const> sources, std::size_t frames);

  // Consumer side.
  std::size_t available() const;
  // Copies up to out.size() / channels() frames into `out` and takes them; returns how many.
  std::size_t read(std::span<float> out);
  // Takes up to `frames` frames unread; returns how many.
  std::size_t skip(std::size_t frames);

 private:
  std::size_t channels_;
  std::size_t capacity_;  // frames, a power of two
  std::vector<float> samples_;
  // Monotonic frame counts written and read, on separate cache lines.
  alignas(64) std::atomic<std::uint64_t> written_{0};
  std::atomic<std::size_t> largest_block_{0};
  alignas(64) std::atomic<std::uint64_t> read_{0};
};

}  // namespace corvella
