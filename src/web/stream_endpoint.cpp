#include "stream_endpoint.h"

#include <algorithm>
#include <strings.h>

#include "phone_name.h"

namespace corvella {

namespace {

constexpr std::string_view kStreamPath = "/stream";

// Whether the upgrade comes from a page we served: its Origin names the host it asked for,
// over https. Browsers send an Origin with every WebSocket upgrade, so one that is missing comes
// from a program, not from a web page, and a program can write any Origin it likes: refusing
// it would only lock out tools, never a stranger. A page of another site carries that site's
// Origin and is refused, so it cannot use a browser that trusts our certificate.
bool same_origin(std::optional<std::string_view> origin, std::string_view host) {
  if (!origin) return true;
  constexpr std::string_view kScheme = "https://";
  return !host.empty() && origin->size() == kScheme.size() + host.size() &&
         ::strncasecmp(origin->data(), kScheme.data(), kScheme.size()) == 0 &&
         ::strncasecmp(origin->data() + kScheme.size(), host.data(), host.size()) == 0;
}

}  // namespace

StreamEndpoint::StreamEndpoint(const WebServer::Setup& setup, WebCounters& counters)
    : setup_(setup), counters_(counters) {}

std::size_t StreamEndpoint::streams() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.connection; }));
}

StreamEndpoint::Admission StreamEndpoint::admits(std::string_view target,
                                                 std::optional<std::string_view> origin,
                                                 std::string_view host) {
  if (target != kStreamPath) {
    counters_.http_errors.fetch_add(1, std::memory_order_relaxed);
    return Admission::not_found;
  }
  if (!same_origin(origin, host)) {
    counters_.foreign_origin.fetch_add(1, std::memory_order_relaxed);
    return Admission::foreign_origin;
  }
  if (streams() >= kMaxWebConnections) {
    counters_.refused.fetch_add(1, std::memory_order_relaxed);
    return Admission::full;
  }
  return Admission::stream;
}

std::optional<std::size_t> StreamEndpoint::on_established(WebConnection* connection,
                                                          const sockaddr_storage& address,
                                                          socklen_t address_length) {
  const auto free_slot = std::find_if(slots_.begin(), slots_.end(),
                                      [](const Slot& s) { return s.connection == nullptr; });
  if (free_slot == slots_.end()) {
    counters_.refused.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  free_slot->connection = connection;
  free_slot->peer = WebPeer{next_connection_++, address, address_length};
  counters_.connections.fetch_add(1, std::memory_order_relaxed);
  return static_cast<std::size_t>(free_slot - slots_.begin());
}

void StreamEndpoint::on_message(std::size_t slot, std::span<const std::uint8_t> bytes, bool text) {
  const WebPeer& peer = slots_[slot].peer;
  if (text) {
    on_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), peer);
    return;
  }
  counters_.packets.fetch_add(1, std::memory_order_relaxed);
  if (setup_.on_packet) {
    setup_.on_packet(bytes, peer);
  }
}

void StreamEndpoint::on_text(std::string_view text, const WebPeer& peer) {
  const auto named = parse_phone_name(text);
  if (!named) {
    counters_.bad_text.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (setup_.on_name) {
    setup_.on_name(named->phone_id, named->name, peer);
  }
}

void StreamEndpoint::on_closed(std::size_t slot) { slots_[slot] = Slot{}; }

void StreamEndpoint::deliver_ack(std::uint64_t connection, const WebAck& ack) {
  for (Slot& slot : slots_) {
    if (slot.connection != nullptr && slot.peer.connection == connection) {
      slot.connection->send_ack(ack);
    }
  }
}

}  // namespace corvella
