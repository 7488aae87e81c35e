/*
 * Keeps a text under a mutex and counts its changes; setting an equal text leaves the counter
 * alone.
 */
#include "base/status_text.h"

namespace corvella {

void StatusText::set(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (text_ == text) return;
  text_.assign(text);
  changes_.fetch_add(1, std::memory_order_release);
}

std::string StatusText::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace corvella
