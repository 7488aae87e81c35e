// DNS-SD advertisement of this receiver and the local address shown to users.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <netinet/in.h>

#include "base/environment.h"
#include "base/status_text.h"
#include "base/units.h"

namespace corvella {

// COMPUTERNAME, else the hostname file, trimmed; "Corvella" when empty.
std::string instance_name();
std::string instance_name(const EnvLookup& env, const std::string& hostname_path);

// Each character that is not an ASCII letter or digit becomes one "-".
std::string host_label(const std::string& instance_name);

// This computer's LAN address (route towards the internet), or none.
std::optional<in_addr> local_address();
std::string address_text(const std::optional<in_addr>& address);  // dotted decimal or ""
// False for 0.0.0.0 and the loopback block 127/8: no phone can reach those.
bool is_lan_address(const in_addr& address);
// Index of the network interface that carries the address, or none.
std::optional<unsigned> interface_index_for(const in_addr& address);

class Advertisement;  // the responder handle
struct AdvertisementDeleter {
  void operator()(Advertisement* a) const;
};
using AdvertisementHandle = std::unique_ptr<Advertisement, AdvertisementDeleter>;

// Registers the service with the system's avahi-daemon and waits up to two seconds for the
// records to be established; on failure prints the advertising-failure line and returns null.
// A name that another host already uses moves on to Avahi's alternative ("Name #2").
// `failure`, when given, holds the daemon's error text while advertising has failed, else empty.
AdvertisementHandle start_advertising(const std::string& instance_name,
                                      StatusText* failure = nullptr);
// Withdraws the service and releases the responder without waiting for the daemon (which sends
// the goodbyes), so it returns at once even when the daemon hangs. Dropping the handle does the
// same.
void stop_advertising(AdvertisementHandle handle, const std::string& instance_name);

}  // namespace corvella
