/*
 * Keeps a raw pointer to each open connection in accept order and picks one to close when a new
 * one arrives at capacity. Closing only marks an entry; it leaves the table when the connection's
 * destructor calls destroyed().
 */
#include "connection_guard.h"

#include <algorithm>

namespace corvella {

ConnectionGuard::ConnectionGuard(std::size_t capacity, WebCounters& counters)
    : capacity_(capacity), counters_(counters) {
  // Streams and entries still closing can take the table past capacity_, hence the extra room.
  entries_.reserve(capacity + kMaxWebConnections);
}

void ConnectionGuard::opened(WebConnection* connection) {
  make_room();
  entries_.push_back(Entry{connection, ++accepted_, false, false});
}

void ConnectionGuard::make_room() {
  // Closing entries don't count: with a capacity of 3, three entries of which one is closing hold
  // 2, so nothing more is closed.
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
  // Marked so that a later call neither counts this entry nor picks it again before it is erased.
  oldest->closing = true;
  counters_.evicted.fetch_add(1, std::memory_order_relaxed);
  // Its pending operations end at once; the connection then reports itself destroyed.
  oldest->connection->close();
}

void ConnectionGuard::streaming(WebConnection* connection) {
  for (Entry& entry : entries_) {
    if (entry.connection == connection) entry.stream = true;
  }
}

void ConnectionGuard::destroyed(WebConnection* connection) {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [connection](const Entry& e) {
    return e.connection == connection;
  });
  if (found != entries_.end()) entries_.erase(found);
}

}  // namespace corvella
