// A short text that one thread replaces while others read it, such as a name a window shows
// that can change while the program runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace corvella {

class SharedText {
 public:
  explicit SharedText(std::string text = {});
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  void set(std::string text);
  std::string get() const;

  // Copies the text into `copy` when it changed since the reader's `version` (start at 0);
  // while it stays the same this costs one atomic load and never allocates.
  bool refresh(std::string& copy, std::uint64_t& version) const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
  // Counts the replacements, starting at 1 so that a reader at 0 always takes the first text.
  // Written under the mutex; read with acquire so a reader that sees a change takes the lock.
  std::atomic<std::uint64_t> version_{1};
};

}  // namespace corvella
