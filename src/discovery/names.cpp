// Instance name, host label and the local address.
#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace corvella {
namespace {

constexpr const char* kFallbackName = "Corvella";
constexpr const char* kHostnamePath = "/proc/sys/kernel/hostname";

// The Unicode White_Space property (PropList.txt).
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Expects valid UTF-8.
std::string trim_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    const auto c = next_code_point(text, at);
    if (!c) return std::string(text);
    if (!is_unicode_white_space(*c)) {
      if (first == text.size()) first = start;
      end = at;
    }
  }
  if (first == text.size()) return {};
  return std::string(text.substr(first, end - first));
}

// /proc files report a size of zero, so the text is read until end of file.
// A FIFO or device at the path is not read (nor waited on); a name file is a line or two.
std::string read_utf8_file(const std::string& path) {
  constexpr std::size_t kMaxNameFileBytes = 64 * 1024;
  RegularRead file = read_regular(path, kMaxNameFileBytes);
  if (file.outcome != RegularRead::Outcome::read || !is_valid_utf8(file.bytes)) return {};
  return std::move(file.bytes);
}

sockaddr_in ipv4_endpoint(in_addr_t address, std::uint16_t port) {
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_addr.s_addr = address;
  endpoint.sin_port = htons(port);
  return endpoint;
}

struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

std::string instance_name(const EnvLookup& env, const std::string& hostname_path) {
  std::string raw;
  if (auto computer_name = env("COMPUTERNAME"); computer_name && is_valid_utf8(*computer_name)) {
    raw = std::move(*computer_name);
  } else {
    raw = read_utf8_file(hostname_path);
  }
  std::string name = trim_white_space(raw);
  return name.empty() ? std::string(kFallbackName) : name;
}

std::string instance_name() {
  return instance_name(process_environment, kHostnamePath);
}

std::string host_label(const std::string& instance_name) {
  std::string label;
  label.reserve(instance_name.size());
  for (std::size_t at = 0; at < instance_name.size();) {
    // Each character becomes one letter of the label; so does a stray byte of broken UTF-8.
    const char c = instance_name[at];
    next_code_point(instance_name, at);
    const bool ascii_alnum =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    label.push_back(ascii_alnum ? c : '-');
  }
  return label;
}

bool is_lan_address(const in_addr& address) {
  const std::uint32_t host_order = ntohl(address.s_addr);
  return host_order != INADDR_ANY && (host_order >> 24) != 127;
}

std::optional<in_addr> local_address() {
  const UniqueFd socket_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (socket_fd.get() < 0) return std::nullopt;
  const sockaddr_in any = ipv4_endpoint(htonl(INADDR_ANY), 0);
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::nullopt;
  }
  // A public address only picks the route and source address; a datagram socket's connect
  // sends nothing.
  const sockaddr_in internet = ipv4_endpoint(inet_addr("8.8.8.8"), 80);
  int connected = 0;
  do {
    connected = ::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&internet),
                          sizeof internet);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return std::nullopt;
  sockaddr_in own{};
  socklen_t own_length = sizeof own;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&own), &own_length) != 0 ||
      own.sin_family != AF_INET) {
    return std::nullopt;
  }
  if (!is_lan_address(own.sin_addr)) return std::nullopt;
  return own.sin_addr;
}

std::string address_text(const std::optional<in_addr>& address) {
  if (!address) return {};
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &*address, text, sizeof text) == nullptr) return {};
  return text;
}

std::optional<unsigned> interface_index_for(const in_addr& address) {
  ifaddrs* raw_list = nullptr;
  if (getifaddrs(&raw_list) != 0) return std::nullopt;
  const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw_list);
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    const auto* entry_address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (entry_address->sin_addr.s_addr != address.s_addr) continue;
    // Old-style alias labels ("eth0:1") are not interface names; the part before ':' is.
    std::string name = entry->ifa_name;
    if (const unsigned index = if_nametoindex(name.c_str()); index != 0) return index;
    if (const auto colon = name.find(':'); colon != std::string::npos) {
      name.resize(colon);
      if (const unsigned index = if_nametoindex(name.c_str()); index != 0) return index;
    }
  }
  return std::nullopt;
}

}  // namespace corvella
