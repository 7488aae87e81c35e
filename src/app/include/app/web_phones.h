// Browser phones: the certificate, the web server wired into the receive path, and what the
// user is shown to let a guest join (the page's address and its QR code).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>

#include "link/packet_inbox.h"
#include "link/receive_loop.h"
#include "web/qr_code.h"
#include "web/web_server.h"

namespace corvella {

class SettingsStore;

// Which phone each browser stream has sent audio for, on the web server's thread: a page may
// name only the phone its own stream carries, so a stranger's messages cannot add nicknames.
class StreamedPhones {
 public:
  // A binary message on `peer`'s stream: remembers the phone id of a stream packet.
  void heard(std::span<const std::uint8_t> packet, const WebPeer& peer);
  // Whether `connection` has carried audio of `phone_id`.
  bool carried(std::uint64_t connection, std::uint64_t phone_id) const;
  // A name for the phone `connection` carries that must wait (the store was busy); a newer one
  // replaces it. Ignored when the connection is not known.
  void hold_name(std::uint64_t connection, std::string_view name);
  // The name held for `connection`, with its phone, or none.
  std::optional<std::pair<std::uint64_t, std::string>> held_name(std::uint64_t connection) const;
  void drop_held_name(std::uint64_t connection);

 private:
  struct Entry {
    std::uint64_t connection = 0;
    std::uint64_t phone_id = 0;
    std::uint64_t last_heard = 0;  // order of the latest packet, to replace the stalest entry
    std::optional<std::string> held_name;
  };
  Entry* find(std::uint64_t connection);
  const Entry* find(std::uint64_t connection) const;
  std::array<Entry, kMaxWebConnections> entries_{};
  std::uint64_t packets_ = 0;
};

// What the receive loop and the web server share: browser packets go into the inbox, and
// acks for them go back through the server once it runs. Lives for the process.
struct BrowserLink {
  explicit BrowserLink(PacketInbox queue) : inbox(std::move(queue)) {}
  PacketInbox inbox;
  std::atomic<WebServer*> server{nullptr};
  StreamedPhones streamed;  // the web server's thread only
};

// Acknowledges a packet where it came from: over its browser connection, or as a datagram.
void route_ack(const UniqueFd& socket, const BrowserLink* link,
               std::span<const std::uint8_t, kAckSize> ack, const SourceAddress& to);

// The most nicknames pages may have given that the settings file keeps: a new one beyond them
// drops the one least recently named by its page (unless the window changed it since).
constexpr std::size_t kMaxPageNames = 64;

// The page's name for a phone becomes its nickname when it has none yet. True when stored. A
// page-given nickname is remembered, with its name, in the store's `webNames` list (least
// recently named first); naming it again moves it to the end. Nothing is saved here: the
// window's frames or the headless saver write the file.
bool adopt_page_name(SettingsStore& store, std::uint64_t phone_id, std::string_view name);

// The same on the web server's thread, which never waits for the store: while another thread
// holds it (a save writing the file), the name is not taken and `busy` is the answer.
enum class PageNameOffer { adopted, not_adopted, busy };
PageNameOffer offer_page_name(SettingsStore& store, std::uint64_t phone_id, std::string_view name);

// The settings switch for browser phones: on unless the stored value is exactly false.
bool web_phones_enabled(SettingsStore& store);

struct WebPhones {
  std::string address;       // the page's https address, empty when browser phones are off
  std::optional<QrCode> qr;  // the address as a QR code
};

// Makes or reuses the certificate and starts the web server (which then lives for the
// process). A failure prints one line and leaves browser phones off; Corvella runs on.
WebPhones start_web_phones(BrowserLink& link, const std::string& instance_name);

// The headless start-up lines: the address, then the QR code drawn in block characters.
std::string web_phones_lines(const WebPhones& phones);

}  // namespace corvella
