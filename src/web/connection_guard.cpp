#include "connection_guard.h"

#include <algorithm>

namespace corvella {

ConnectionGuard::ConnectionGuard(std::size_t capacity, WebCounters& counters)
    : capacity_(capacity), counters_(counters) {
  entries_.reserve(capacity + kMaxWebConnections);
}

void ConnectionGuard::opened(lws* wsi) {
  make_room();
  entries_.push_back(Entry{wsi, ++accepted_, false, false});
}

void ConnectionGuard::make_room() {
  const auto held = static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.closing; }));
  if (held < capacity_) return;
  Entry* oldest = nullptr;
  for (Entry& entry : entries_) {
    if (!entry.stream && !entry.closing && (oldest == nullptr || entry.order < oldest->order)) {
      oldest = &entry;
    }
  }
  if (oldest == nullptr) return;  // streams only: the new one waits its turn like any other
  oldest->closing = true;
  counters_.evicted.fetch_add(1, std::memory_order_relaxed);
  // Closed on the server's next pass; lws then reports it destroyed.
  lws_set_timeout(oldest->wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
}

void ConnectionGuard::streaming(lws* wsi) {
  for (Entry& entry : entries_) {
    if (entry.wsi == wsi) entry.stream = true;
  }
}

void ConnectionGuard::destroyed(lws* wsi) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [wsi](const Entry& e) { return e.wsi == wsi; });
  if (found != entries_.end()) entries_.erase(found);
}

}  // namespace corvella
