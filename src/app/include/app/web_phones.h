// Browser phones: the certificate, the web server wired into the receive path, and what the
// user is shown to let a guest join (the page's address and its QR code).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/packet_inbox.h"
#include "link/receive_loop.h"
#include "web/qr_code.h"
#include "web/web_server.h"

namespace corvella {

class SettingsStore;

// What the receive loop and the web server share: browser packets go into the inbox, and
// acks for them go back through the server once it runs. Lives for the process.
struct BrowserLink {
  explicit BrowserLink(PacketInbox queue) : inbox(std::move(queue)) {}
  PacketInbox inbox;
  std::atomic<WebServer*> server{nullptr};
};

// Acknowledges a packet where it came from: over its browser connection, or as a datagram.
void route_ack(const UniqueFd& socket, const BrowserLink* link,
               std::span<const std::uint8_t, kAckSize> ack, const SourceAddress& to);

// The page's name for a phone becomes its nickname when it has none yet. `save_now` writes
// the settings file at once (headless mode has no window that saves). True when stored.
bool adopt_page_name(SettingsStore& store, std::uint64_t phone_id, std::string_view name,
                     bool save_now);

// The settings switch for browser phones: on unless the stored value is exactly false.
bool web_phones_enabled(SettingsStore& store);

struct WebPhones {
  std::string address;       // the page's https address, empty when browser phones are off
  std::optional<QrCode> qr;  // the address as a QR code
};

// Makes or reuses the certificate and starts the web server (which then lives for the
// process). A failure prints one line and leaves browser phones off; Corvella runs on.
WebPhones start_web_phones(BrowserLink& link, const std::string& instance_name, bool headless);

// The headless start-up lines: the address, then the QR code drawn in block characters.
std::string web_phones_lines(const WebPhones& phones);

}  // namespace corvella
