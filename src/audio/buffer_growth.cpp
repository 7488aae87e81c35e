/*
 * Decides when underruns justify doubling the device buffer, and words the message about it.
 * note_underrun only proposes a size. The current size changes once the caller reports the granted
 * buffer to grown, so until then another close underrun proposes the same size again.
 */
#include "audio/buffer_growth.h"

#include <algorithm>
#include <cstdio>

namespace corvella {

BufferGrowth::BufferGrowth(std::uint64_t buffer, std::uint32_t rate)
    : buffer_(buffer), max_buffer_(buffer) {
  // At 44100 Hz the ceiling is 1984.5 frames, so 256 doubles to 1024 and stops. A zero buffer must
  // skip the loop, which would otherwise never end.
  const double ceiling = kMaxBuffer_s * rate;
  while (buffer > 0 && 2.0 * static_cast<double>(max_buffer_) <= ceiling) max_buffer_ *= 2;
}

std::optional<std::uint64_t> BufferGrowth::note_underrun(double now_s, bool after_absence) {
  // Returns before the time is stored, so an underrun after an absence cannot pair with a later
  // one.
  if (after_absence || stopped_ || buffer_ >= max_buffer_) return std::nullopt;
  const bool repeated = last_underrun_s_ && now_s - *last_underrun_s_ <= kRepeatWindow_s;
  last_underrun_s_ = now_s;
  if (!repeated) return std::nullopt;
  return 2 * buffer_;
}

void BufferGrowth::grown(std::uint64_t buffer) {
  last_underrun_s_.reset();
  if (buffer <= buffer_) {
    stopped_ = true;
    return;
  }
  buffer_ = buffer;
}

std::string buffer_growth_text(std::uint64_t buffer, std::uint64_t first_buffer,
                               std::uint32_t rate) {
  const double ms = rate > 0 ? 1000.0 / rate : 0.0;
  const double added = buffer > first_buffer ? static_cast<double>(buffer - first_buffer) : 0.0;
  char text[160];
  const int length = std::snprintf(
      text, sizeof text,
      "output buffer grown to %llu frames (%.1f ms) after repeated underruns: %.1f ms more "
      "latency",
      static_cast<unsigned long long>(buffer), static_cast<double>(buffer) * ms, added * ms);
  // snprintf returns the untruncated length, or a negative value on error; clamping keeps the copy
  // inside text.
  return std::string(text, static_cast<std::size_t>(std::clamp(length, 0, int{sizeof text} - 1)));
}

}  // namespace corvella
