// The highest amount queued at the reads of the last one to two spans of output, which both
// readers compare with the target to tell a queue that stays short from one that dips.
#pragma once

#include <algorithm>
#include <cstdint>

namespace corvella {

// The reader judges whether the queue stays short by its highest value at the reads of the
// last one to two spans of this many output samples (170 to 340 ms). Between packets the queue
// falls by up to a packet; its highest value, just after an arrival, is what priming compares
// with the target. A span covers the whole pattern that packets of 480 or 960 samples make
// with blocks of 64 to 256 frames, so a queue that primed at its target keeps showing a
// highest value at or above it, and a short stall does not count as staying short.
inline constexpr std::int64_t kPeakSpan = 8192;

// Highest queued amount seen at the reads of the last one to two spans of kPeakSpan samples.
class QueuePeak {
 public:
  void restart(std::int64_t queued) {
    current_ = queued;
    previous_ = queued;
    filled_ = 0;
  }
  void note(std::int64_t queued, std::int64_t samples_read) {
    current_ = std::max(current_, queued);
    filled_ += samples_read;
    if (filled_ >= kPeakSpan) {
      previous_ = current_;
      current_ = queued;
      filled_ = 0;
    }
  }
  std::int64_t highest() const { return std::max(current_, previous_); }

 private:
  std::int64_t current_ = 0;
  std::int64_t previous_ = 0;
  std::int64_t filled_ = 0;
};

}  // namespace corvella
