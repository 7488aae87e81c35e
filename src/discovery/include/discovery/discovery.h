// DNS-SD advertisement of this receiver and the local address shown to users.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <netinet/in.h>

#include "base/environment.h"
#include "base/shared_text.h"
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

// Registers the service with the system's avahi-daemon. Start-up waits at most one second for
// the daemon to answer (a hung daemon gives the failure line with "Timeout reached") and up to
// two seconds in all for the records to be established; a failure prints the
// advertising-failure line. From then on the advertisement follows the daemon on a thread of
// its own: losing it prints the failure line once, and registering again (after a restart, or
// after a failed start) prints one line with the name phones see.
// A name that another host already uses moves on to Avahi's alternative ("Name #2"); `shown_name`
// (may be null) holds the name phones see: the instance name until the daemon has established
// another. `failure` (may be null) holds the daemon's error text while nothing is advertised,
// and is empty while the daemon holds the records. Returns null only when the name can never
// be advertised.
AdvertisementHandle start_advertising(const std::string& instance_name,
                                      std::shared_ptr<SharedText> shown_name = nullptr,
                                      std::shared_ptr<SharedText> failure = nullptr);
// Whether the daemon holds the records now (established, or still probing them).
bool is_advertised(const Advertisement& advertisement);
// Withdraws the service and releases the responder without waiting for the daemon (which sends
// the goodbyes), so it returns within half a second even when the daemon hangs. Dropping the
// handle does the same.
void stop_advertising(AdvertisementHandle handle, const std::string& instance_name);

}  // namespace corvella
