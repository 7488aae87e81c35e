// What the audio worker tells the thread that watches it: events in a preallocated lock-free
// queue and a wake-up. Neither ever blocks the worker, which neither allocates nor formats: the
// watching thread composes the text.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "base/spsc_queue.h"
#include "base/wake_event.h"

namespace corvella {

// One message from the worker.
struct AudioEvent {
  enum class Kind : std::uint8_t { underrun, disconnected, call_failed, output_lost };
  Kind kind = Kind::underrun;
  const char* call = nullptr;  // the failed ALSA call (a literal), for call_failed
  long err = 0;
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

  // Watching side.
  std::optional<AudioEvent> next() { return queue_.pop(); }
  std::uint64_t take_dropped() { return dropped_.exchange(0, std::memory_order_relaxed); }
  // Until the worker reports or wakes us, at most `timeout_ms` (negative: without limit).
  void wait(int timeout_ms) { wake_.wait(timeout_ms); }

 private:
  SpscQueue<AudioEvent, 64> queue_;
  std::atomic<std::uint64_t> dropped_{0};
  WakeEvent wake_;
};

}  // namespace corvella
