/*
 * Shares one string between threads under a mutex. A version counter, raised with each real
 * change, lets refresh() return without locking while the reader's copy is current.
 */
#include "base/shared_text.h"

#include <utility>

namespace corvella {

SharedText::SharedText(std::string text) : text_(std::move(text)) {}

void SharedText::set(std::string text) {
  const std::lock_guard lock(mutex_);
  if (text == text_) return;
  text_ = std::move(text);
  version_.fetch_add(1, std::memory_order_release);
}

std::string SharedText::get() const {
  const std::lock_guard lock(mutex_);
  return text_;
}

bool SharedText::refresh(std::string& copy, std::uint64_t& version) const {
  if (version_.load(std::memory_order_acquire) == version) return false;
  const std::lock_guard lock(mutex_);
  copy = text_;
  // Read under the lock, so the version belongs to the text just copied.
  version = version_.load(std::memory_order_relaxed);
  return true;
}

}  // namespace corvella
