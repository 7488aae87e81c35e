// A short text that one thread sets and another shows (a failure that holds while it is true).
// The text sits under a mutex; the reader checks a change count without the lock and copies the
// text only after a change.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace corvella {

class StatusText {
 public:
  void set(std::string_view text);
  void clear() { set({}); }
  // Starts at 0, grows with every set that changed the text (release; read with acquire).
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
  std::atomic<std::uint64_t> changes_{0};
};

}  // namespace corvella
