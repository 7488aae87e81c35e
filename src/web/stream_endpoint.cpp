#include "stream_endpoint.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <span>
#include <string_view>

#include <sys/socket.h>

#include "phone_name.h"

namespace corvella {

namespace {

constexpr const char* kStreamPath = "/stream";
constexpr int kIdleTimeoutReason = PENDING_TIMEOUT_USER_REASON_BASE + 1;

// A stream that closes this near its idle timeout after its last message was closed by that
// timeout: lws times it on a clock of its own, and the half second absorbs the difference from
// ours. A browser that goes away while it streams closes within milliseconds of a message.
constexpr std::chrono::milliseconds kIdleCloseSlack{500};

// Whether the upgrade comes from a page we served: its Origin names the host it asked for,
// over https. Browsers send an Origin with every WebSocket upgrade, so one that is missing comes
// from a program, not from a web page, and a program can write any Origin it likes: refusing
// it would only lock out tools, never a stranger. A page of another site carries that site's
// Origin and is refused, so it cannot use a browser that trusts our certificate.
bool same_origin(lws* wsi) {
  if (lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) == 0) return true;
  char origin[256] = {};
  char host[256] = {};
  if (lws_hdr_copy(wsi, origin, sizeof origin, WSI_TOKEN_ORIGIN) <= 0 ||
      lws_hdr_copy(wsi, host, sizeof host, WSI_TOKEN_HOST) <= 0) {
    return false;
  }
  constexpr std::string_view kScheme = "https://";
  const std::string_view given(origin);
  return given.size() == kScheme.size() + std::strlen(host) &&
         ::strncasecmp(origin, kScheme.data(), kScheme.size()) == 0 &&
         ::strcasecmp(origin + kScheme.size(), host) == 0;
}

}  // namespace

StreamEndpoint::StreamEndpoint(const WebServer::Setup& setup, WebCounters& counters)
    : setup_(setup), counters_(counters) {
  for (Slot& slot : slots_) {
    slot.message.resize(kMaxWebMessageBytes);
  }
}

std::size_t StreamEndpoint::streams() const {
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.wsi; }));
}

bool StreamEndpoint::admits(lws* wsi) {
  char uri[64] = {};
  if (lws_hdr_copy(wsi, uri, sizeof uri, WSI_TOKEN_GET_URI) < 0 ||
      std::strcmp(uri, kStreamPath) != 0) {
    counters_.http_errors.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (!same_origin(wsi)) {
    counters_.foreign_origin.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (streams() >= kMaxWebConnections) {
    counters_.refused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void StreamEndpoint::watch_for_silence(lws* wsi) const {
  lws_set_timeout(wsi, static_cast<pending_timeout>(kIdleTimeoutReason), setup_.idle_timeout_s);
}

int StreamEndpoint::on_established(lws* wsi, Session& session) {
  const auto free_slot = std::find_if(slots_.begin(), slots_.end(),
                                      [](const Slot& s) { return s.wsi == nullptr; });
  if (free_slot == slots_.end()) {
    counters_.refused.fetch_add(1, std::memory_order_relaxed);
    lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION, nullptr, 0);
    return -1;
  }
  Slot& slot = *free_slot;
  slot.wsi = wsi;
  slot.peer = WebPeer{};
  slot.peer.connection = next_connection_++;
  slot.peer.address_length = sizeof slot.peer.address;
  if (::getpeername(lws_get_socket_fd(wsi), reinterpret_cast<sockaddr*>(&slot.peer.address),
                    &slot.peer.address_length) != 0) {
    slot.peer.address_length = 0;
  }
  slot.length = 0;
  slot.in_message = false;
  slot.ack_pending = false;
  slot.last_message = Clock::now();
  session.slot = static_cast<std::size_t>(free_slot - slots_.begin()) + 1;
  counters_.connections.fetch_add(1, std::memory_order_relaxed);
  watch_for_silence(wsi);
  return 0;
}

int StreamEndpoint::on_receive(lws* wsi, Session& session, const std::uint8_t* data,
                               std::size_t length) {
  if (session.slot == 0) {
    return -1;
  }
  Slot& slot = slots_[session.slot - 1];
  slot.last_message = Clock::now();
  watch_for_silence(wsi);
  if (!slot.in_message) {
    slot.in_message = true;
    slot.binary = lws_frame_is_binary(wsi) != 0;
    slot.length = 0;
  }
  if (length > kMaxWebMessageBytes - slot.length) {
    counters_.oversize.fetch_add(1, std::memory_order_relaxed);
    lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
    return -1;
  }
  std::memcpy(slot.message.data() + slot.length, data, length);
  slot.length += length;
  if (lws_is_final_fragment(wsi) != 0 && lws_remaining_packet_payload(wsi) == 0) {
    slot.in_message = false;
    on_message(slot);
  }
  return 0;
}

void StreamEndpoint::on_message(Slot& slot) {
  const std::span<const std::uint8_t> bytes(slot.message.data(), slot.length);
  if (slot.binary) {
    counters_.packets.fetch_add(1, std::memory_order_relaxed);
    if (setup_.on_packet) {
      setup_.on_packet(bytes, slot.peer);
    }
    return;
  }
  on_text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), slot.peer);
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

int StreamEndpoint::on_writeable(lws* wsi, Session& session) {
  if (session.slot == 0) {
    return 0;
  }
  Slot& slot = slots_[session.slot - 1];
  if (!slot.ack_pending) {
    return 0;
  }
  slot.ack_pending = false;
  unsigned char buffer[LWS_PRE + kWebAckBytes];
  std::memcpy(buffer + LWS_PRE, slot.ack.data(), kWebAckBytes);
  return lws_write(wsi, buffer + LWS_PRE, kWebAckBytes, LWS_WRITE_BINARY) ==
                 static_cast<int>(kWebAckBytes)
             ? 0
             : -1;
}

void StreamEndpoint::on_closed(Session& session) {
  if (session.slot == 0) {
    return;
  }
  Slot& slot = slots_[session.slot - 1];
  const auto silent = Clock::now() - slot.last_message;
  if (silent >= std::chrono::seconds(setup_.idle_timeout_s) - kIdleCloseSlack) {
    counters_.idle_closed.fetch_add(1, std::memory_order_relaxed);
  }
  slot.wsi = nullptr;
  session.slot = 0;
}

void StreamEndpoint::deliver_ack(std::uint64_t connection, const WebAck& ack) {
  for (Slot& slot : slots_) {
    if (slot.wsi != nullptr && slot.peer.connection == connection) {
      slot.ack = ack;
      slot.ack_pending = true;
      lws_callback_on_writable(slot.wsi);
    }
  }
}

}  // namespace corvella
