#include "app/web_phones.h"

#include <mutex>
#include <variant>

#include "base/console.h"
#include "base/environment.h"
#include "base/system_error.h"
#include "discovery/discovery.h"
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

void route_ack(const UniqueFd& socket, const BrowserLink* link,
               std::span<const std::uint8_t, kAckSize> ack, const SourceAddress& to) {
  if (to.connection == 0) {
    send_ack(socket, ack, to);
    return;
  }
  if (link != nullptr) {
    if (WebServer* server = link->server.load(std::memory_order_acquire)) {
      server->send_ack(to.connection, ack);
    }
  }
}

bool adopt_page_name(SettingsStore& store, std::uint64_t phone_id, std::string_view name,
                     bool save_now) {
  std::lock_guard lock(store.mutex());
  const std::string key = nick_key(phone_id);
  const auto current = store.get(key);
  if (current && current->is_string()) {
    return false;  // a nickname given in the window wins
  }
  store.set(key, std::string(name));
  if (save_now) {
    store.save(true);
  }
  return true;
}

bool web_phones_enabled(SettingsStore& store) {
  std::lock_guard lock(store.mutex());
  return store.switch_is_on(kWebPhonesKey);
}

WebPhones start_web_phones(BrowserLink& link, const std::string& instance_name, bool headless) {
  SettingsStore& store = SettingsStore::instance();
  if (!web_phones_enabled(store)) {
    return {};
  }
  const auto address = local_address();
  const std::string dns_name = host_label(instance_name) + ".local";
  const auto directory = SettingsStore::default_path(process_environment).parent_path();
  const auto certificate = ensure_certificate(directory, {address, dns_name});
  if (const auto* failed = std::get_if<std::string>(&certificate)) {
    print_out(failure_line(*failed));
    return {};
  }
  const auto& files = std::get<CertificateFiles>(certificate);
  auto started = WebServer::start({
      .port = kWebPort,
      .certificate_path = files.certificate.string(),
      .key_path = files.key.string(),
      .on_packet =
          [&link](std::span<const std::uint8_t> packet, const WebPeer& peer) {
            SourceAddress source;
            source.storage = peer.address;
            source.length = peer.address_length;
            source.connection = peer.connection;
            // A full inbox drops the packet, as a full socket buffer drops a datagram.
            link.inbox.post(packet, source);
          },
      .on_name =
          [&store, headless](std::uint64_t phone_id, std::string_view name) {
            adopt_page_name(store, phone_id, name, headless);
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
