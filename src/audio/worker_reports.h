// What the audio worker tells the thread that watches it: events in a preallocated lock-free
// queue, a wake-up, and the count of frames the device took. None of them ever blocks the
// worker, which neither allocates nor formats: the watching thread composes the text.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/spsc_queue.h"
#include "base/wake_event.h"

namespace corvella {

// One message from the worker.
struct AudioEvent {
  enum class Kind : std::uint8_t { underrun, disconnected, call_failed, output_lost, buffer_grown };
  Kind kind = Kind::underrun;
  const char* call = nullptr;  // the failed ALSA call (a literal), for call_failed
  long err = 0;
  // For buffer_grown: the device buffer now and when the stream opened, in frames at `rate`.
  std::uint32_t buffer = 0;
  std::uint32_t first_buffer = 0;
  std::uint32_t rate = 0;
};

class WorkerReports {
 public:
  bool valid() const { return wake_.valid(); }
  int error() const { return wake_.error(); }

  // Worker side.
  void report(const AudioEvent& event) {
    if (!queue_.push(event)) dropped_.fetch_add(1, std::memory_order_relaxed);
    wake();
  }
  void wake() { wake_.raise(); }
  // `frames` more frames went into the device. One worker at a time writes.
  void count_written(std::uint64_t frames) {
    written_.store(written_.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
  }

  // Watching side.
  std::optional<AudioEvent> next() { return queue_.pop(); }
  std::uint64_t take_dropped() { return dropped_.exchange(0, std::memory_order_relaxed); }
  // Every frame the workers have written so far. Relaxed: it only tells whether the count
  // moves, and nothing else is read on the strength of it.
  std::uint64_t written() const { return written_.load(std::memory_order_relaxed); }
  // Until the worker reports or wakes us, at most `timeout_ms` (negative: without limit).
  void wait(int timeout_ms) { wake_.wait(timeout_ms); }

 private:
  SpscQueue<AudioEvent, 64> queue_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> written_{0};
  WakeEvent wake_;
};

}  // namespace corvella
