/*
 * Lets phones stream from a browser page through a TLS web server started here. Each packet is
 * first recorded in StreamedPhones, which ties a connection to the phone id it streams as, and is
 * then posted to the shared inbox with its connection number, by which route_ack later finds the
 * way back. Nicknames offered by a page go into the settings store only if the user has not set
 * one. The server callbacks never wait for the store's lock: a name that finds it taken is held
 * with the connection and retried on later packets.
 */
#include "app/web_phones.h"

#include <algorithm>
#include <mutex>
#include <variant>

#include "base/console.h"
#include "base/environment.h"
#include "base/system_error.h"
#include "discovery/discovery.h"
#include "link/stream_packet.h"
#include "settings/settings_store.h"
#include "singer/phone_settings.h"
#include "web/certificate.h"

namespace corvella {

namespace {

constexpr const char* kWebPhonesKey = "webPhones";

std::string failure_line(const std::string& why) {
  return "browser phones are off: " + why + "\n";
}

}  // namespace

// Connection 0 means the packet came through the socket; other numbers name a browser connection.
// With no link, or before the server is published, a browser ack is silently dropped.
void route_ack(const UniqueFd& socket, const BrowserLink* link,
               std::span<const std::uint8_t, kAckSize> ack, const SourceAddress& to) {
  if (to.connection == 0) {
    send_ack(socket, ack, to);
    return;
  }
  if (link != nullptr) {
    // The acquire pairs with the release store in start_web_phones, so a non-null pointer leads to
    // a fully built server.
    if (WebServer* server = link->server.load(std::memory_order_acquire)) {
      server->send_ack(to.connection, ack);
    }
  }
}

namespace {

constexpr const char* kPageNamesKey = "webNames";

// The store's list of page-given nicknames, [hex id, name] pairs; anything else in it is
// dropped (a hand edit), never trusted.
nlohmann::json page_names(const SettingsStore& store) {
  nlohmann::json list = nlohmann::json::array();
  const auto stored = store.get(kPageNamesKey);
  if (!stored || !stored->is_array()) return list;
  for (const auto& entry : *stored) {
    if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
      list.push_back(entry);
    }
  }
  return list;
}

// Drops the least recently named page nicknames beyond the limit; a nickname the window has
// changed since is the user's and stays.
void drop_stalest_page_names(SettingsStore& store, nlohmann::json& list) {
  // New and reused names go to the back, so the front is the one unused for longest.
  while (list.size() > kMaxPageNames) {
    const auto& stalest = list.front();
    const std::string key = "nick." + stalest[0].get<std::string>();
    const auto current = store.get(key);
    if (current && *current == stalest[1]) store.erase(key);
    // The erase comes last because stalest refers into the list.
    list.erase(list.begin());
  }
}

}  // namespace

// adopt_page_name with the store's lock held.
bool adopt_page_name_locked(SettingsStore& store, std::uint64_t phone_id, std::string_view name) {
  const std::string hex = phone_hex(phone_id);
  const std::string key = nick_key(phone_id);
  // This is a filtered copy, so a change takes effect only once it is set in the store again.
  nlohmann::json list = page_names(store);
  const auto current = store.get(key);
  const auto listed = std::find_if(list.begin(), list.end(),
                                   [&](const nlohmann::json& entry) { return entry[0] == hex; });
  if (current && current->is_string()) {
    // A nickname given in the window wins; one the page gave is only marked as in use.
    if (listed != list.end() && (*listed)[1] == *current && listed + 1 != list.end()) {
      // Moves the entry to the back: A, B, C becomes B, C, A when A's page offers its name again.
      // An entry already last is left alone, which spares a store write.
      nlohmann::json entry = std::move(*listed);
      list.erase(listed);
      list.push_back(std::move(entry));
      store.set(kPageNamesKey, std::move(list));
    }
    return false;
  }
  // An id can still be listed after its nickname was removed; dropping that entry keeps each id in
  // the list once.
  if (listed != list.end()) list.erase(listed);
  store.set(key, std::string(name));
  list.push_back(nlohmann::json::array({hex, std::string(name)}));
  // The list is trimmed after the new name is appended and before it is stored, so the oldest
  // entries go first and the stored list stays within the limit.
  drop_stalest_page_names(store, list);
  store.set(kPageNamesKey, std::move(list));
  return true;
}

bool adopt_page_name(SettingsStore& store, std::uint64_t phone_id, std::string_view name) {
  std::lock_guard lock(store.mutex());
  return adopt_page_name_locked(store, phone_id, name);
}

PageNameOffer offer_page_name(SettingsStore& store, std::uint64_t phone_id, std::string_view name) {
  // Only tries the lock, so a caller on the packet path is not held up while the store is in use
  // elsewhere.
  std::unique_lock lock(store.mutex(), std::try_to_lock);
  if (!lock.owns_lock()) return PageNameOffer::busy;
  return adopt_page_name_locked(store, phone_id, name) ? PageNameOffer::adopted
                                                       : PageNameOffer::not_adopted;
}

// Uses the connection's own entry if there is one, else takes over the entry heard longest ago:
// with last_heard values 7, 3 and 5 and no match, the one with 3 is replaced. The packet count
// serves as the clock.
void StreamedPhones::heard(std::span<const std::uint8_t> packet, const WebPeer& peer) {
  if (packet.size() <= kPacketHeaderSize) return;  // no audio in it
  const std::uint64_t phone_id = decode_header(packet.first<kPacketHeaderSize>()).phone_id;
  Entry* slot = &entries_[0];
  for (Entry& entry : entries_) {
    if (entry.connection == peer.connection) {
      slot = &entry;
      break;
    }
    if (entry.last_heard < slot->last_heard) slot = &entry;
  }
  // A new phone id on the same connection also resets the entry, so a name held for the old id
  // can't be given to the new one.
  if (slot->connection != peer.connection || slot->phone_id != phone_id) {
    *slot = Entry{peer.connection, phone_id, 0, std::nullopt};
  }
  slot->last_heard = ++packets_;
}

StreamedPhones::Entry* StreamedPhones::find(std::uint64_t connection) {
  for (Entry& entry : entries_) {
    // 0 stands for no browser connection, so it must not match an entry.
    if (entry.connection == connection && connection != 0) return &entry;
  }
  return nullptr;
}

const StreamedPhones::Entry* StreamedPhones::find(std::uint64_t connection) const {
  return const_cast<StreamedPhones*>(this)->find(connection);
}

// Does nothing for a connection without an entry; a later name replaces the one held.
void StreamedPhones::hold_name(std::uint64_t connection, std::string_view name) {
  if (Entry* entry = find(connection)) entry->held_name = std::string(name);
}

std::optional<std::pair<std::uint64_t, std::string>> StreamedPhones::held_name(
    std::uint64_t connection) const {
  const Entry* entry = find(connection);
  if (entry == nullptr || !entry->held_name) return std::nullopt;
  return std::pair{entry->phone_id, *entry->held_name};
}

void StreamedPhones::drop_held_name(std::uint64_t connection) {
  if (Entry* entry = find(connection)) entry->held_name.reset();
}

bool StreamedPhones::carried(std::uint64_t connection, std::uint64_t phone_id) const {
  const Entry* entry = find(connection);
  return entry != nullptr && entry->phone_id == phone_id;
}

bool web_phones_enabled(SettingsStore& store) {
  std::lock_guard lock(store.mutex());
  return store.switch_is_on(kWebPhonesKey);
}

WebPhones start_web_phones(BrowserLink& link, const std::string& instance_name) {
  SettingsStore& store = SettingsStore::instance();
  // The empty result has no address, which web_phones_lines turns into no output.
  if (!web_phones_enabled(store)) {
    return {};
  }
  const auto address = local_address();
  const std::string dns_name = host_label(instance_name) + ".local";
  const auto directory = SettingsStore::default_path(process_environment).parent_path();
  // The certificate is asked for both the address and the .local name, since either may end up in
  // the link shown below.
  const auto certificate = ensure_certificate(directory, {address, dns_name});
  if (const auto* failed = std::get_if<std::string>(&certificate)) {
    print_out(failure_line(*failed));
    return {};
  }
  const auto& files = std::get<CertificateFiles>(certificate);
  // The callbacks keep references to link and store, so both must live as long as the server,
  // which is never destroyed.
  auto started = WebServer::start({
      .port = kWebPort,
      .certificate_path = files.certificate.string(),
      .key_path = files.key.string(),
      .on_packet =
          [&link, &store](std::span<const std::uint8_t> packet, const WebPeer& peer) {
            // Recording comes first, so that the held name looked up next belongs to the phone id
            // in this packet.
            link.streamed.heard(packet, peer);
            // A name that found the store busy is offered again with the stream's packets.
            if (const auto held = link.streamed.held_name(peer.connection)) {
              // Adopted and not adopted both settle the offer; only a busy store keeps the name
              // for another try.
              if (offer_page_name(store, held->first, held->second) != PageNameOffer::busy) {
                link.streamed.drop_held_name(peer.connection);
              }
            }
            SourceAddress source;
            source.storage = peer.address;
            source.length = peer.address_length;
            source.connection = peer.connection;
            // A full inbox drops the packet, as a full socket buffer drops a datagram.
            link.inbox.post(packet, source);
          },
      .on_name =
          [&store, &link](std::uint64_t phone_id, std::string_view name, const WebPeer& peer) {
            // A name counts only for the phone id this connection last streamed as; one sent
            // before any audio is ignored.
            if (link.streamed.carried(peer.connection, phone_id) &&
                offer_page_name(store, phone_id, name) == PageNameOffer::busy) {
              link.streamed.hold_name(peer.connection, name);
            }
          },
  });
  if (const auto* failed = std::get_if<WebServer::StartFailure>(&started)) {
    print_out(failure_line(
        failed->error_number != 0
            ? "can't listen on TCP port " + std::to_string(kWebPort) + ": " +
                  system_error_text(failed->error_number)
            : failed->what));
    return {};
  }
  // The server serves until the process ends: the receive thread may ack through it any time.
  link.server.store(std::get<std::unique_ptr<WebServer>>(started).release(),
                    std::memory_order_release);
  WebPhones phones;
  phones.address = "https://" + (address ? address_text(address) : dns_name) + ":" +
                   std::to_string(kWebPort) + "/";
  phones.qr = make_qr_code(phones.address);
  return phones;
}

std::string web_phones_lines(const WebPhones& phones) {
  if (phones.address.empty()) {
    return {};
  }
  std::string lines = "browser phones: open " + phones.address + " or scan this code\n";
  if (phones.qr) {
    lines += qr_code_text(*phones.qr);
  }
  return lines;
}

}  // namespace corvella
