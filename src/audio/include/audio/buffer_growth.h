// When the output's device buffer grows. A busy machine can keep the sound server's side of the
// stream from being served for longer than a 5 ms buffer lasts, and every such moment is a
// click for the whole room: after repeated underruns the buffer doubles (asked for as two
// periods, as at the start), step by step, never beyond a ceiling. A quiet machine does not
// underrun twice within the repeat window, so its latency stays where the stream opened. Used
// by the audio worker alone; pure, no device access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvella {

class BufferGrowth {
 public:
  // Two underruns at most this far apart are repeated ones.
  static constexpr double kRepeatWindow_s = 30.0;
  // The device buffer never grows beyond this (2048 frames at 48 kHz from 128 or 256).
  static constexpr double kMaxBuffer_s = 0.045;

  // `buffer`: the device buffer the stream opened with, in frames at `rate` Hz.
  BufferGrowth(std::uint64_t buffer, std::uint32_t rate);

  // An underrun at `now_s` (seconds on a steady clock). One that follows an absence of the
  // worker (the process was stopped) says nothing of the load and is not counted. The buffer
  // to grow to when this one repeats an earlier one and a larger buffer is allowed.
  std::optional<std::uint64_t> note_underrun(double now_s, bool after_absence = false);

  // The device took a buffer of `buffer` frames (the growth asked for it, or the device
  // granted that instead): the next step needs two underruns again. A buffer no larger than
  // the current one ends the growth.
  void grown(std::uint64_t buffer);
  // The device refused to grow: the buffer stays as it is from now on.
  void stop() { stopped_ = true; }

  std::uint64_t buffer() const { return buffer_; }
  // The largest buffer the growth asks for (the one opened with when it cannot grow).
  std::uint64_t max_buffer() const { return max_buffer_; }

 private:
  std::uint64_t buffer_;
  std::uint64_t max_buffer_;
  std::optional<double> last_underrun_s_;
  bool stopped_ = false;
};

// "output buffer grown to {frames} frames ({ms} ms) after repeated underruns: {ms} ms more
// latency", the buffer now and when the stream opened given in frames at `rate` Hz.
std::string buffer_growth_text(std::uint64_t buffer, std::uint64_t first_buffer,
                               std::uint32_t rate);

}  // namespace corvella
