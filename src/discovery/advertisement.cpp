// DNS-SD advertisement through the system's avahi-daemon (libavahi-client over D-Bus).
//
// Threading: the Avahi event loop runs on its own thread (AvahiThreadedPoll). Every record is
// added from Avahi's callbacks, which run on that thread with the poll lock already held (or,
// for the first client callback, inside avahi_client_new before the thread starts), so this
// file never takes the poll lock itself. The main thread only creates, waits and tears down.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "discovery/discovery.h"

namespace corvella {
namespace {

constexpr const char* kServiceType = "_corvella._udp";
constexpr const char* kDomain = "local";

// Probing a unique name takes three probes 250 ms apart after a random delay of up to 250 ms,
// so a healthy daemon settles in about one second; the bound leaves room for a loaded machine
// without holding up start-up for long. After it the registration goes on unobserved.
constexpr auto kRegistrationWait = std::chrono::seconds(2);

struct AvahiStringDeleter {
  void operator()(char* text) const { avahi_free(text); }
};
using AvahiString = std::unique_ptr<char, AvahiStringDeleter>;

struct ThreadedPollDeleter {
  void operator()(AvahiThreadedPoll* poll) const { avahi_threaded_poll_free(poll); }
};
struct ClientDeleter {
  void operator()(AvahiClient* client) const { avahi_client_free(client); }
};

// Everything about the records that is decided before the daemon is contacted.
struct Publication {
  std::string service_name;
  std::string host_label;
  std::optional<in_addr> address;  // none: the daemon's own host name and addresses
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;
  int error = AVAHI_OK;  // a local check failed; reported once the daemon is reached

  std::string host_name() const { return host_label + ".local"; }
};

Publication plan_publication(const std::string& instance_name) {
  Publication plan;
  plan.service_name = instance_name;
  plan.host_label = host_label(instance_name);
  plan.address = local_address();
  if (!avahi_is_valid_service_name(plan.service_name.c_str())) {
    plan.error = AVAHI_ERR_INVALID_SERVICE_NAME;
  } else if (!avahi_is_valid_host_name(plan.host_label.c_str())) {
    plan.error = AVAHI_ERR_INVALID_HOST_NAME;
  } else if (plan.address) {
    const auto interface = interface_index_for(*plan.address);
    if (!interface) {
      plan.error = AVAHI_ERR_INVALID_INTERFACE;
    } else {
      plan.interface = static_cast<AvahiIfIndex>(*interface);
      plan.protocol = AVAHI_PROTO_INET;
    }
  }
  return plan;
}

AvahiAddress avahi_ipv4(const in_addr& address) {
  AvahiAddress result{};
  result.proto = AVAHI_PROTO_INET;
  result.data.ipv4.address = address.s_addr;
  return result;
}

enum class Outcome { pending, established, failed };

// One entry group and what we know of it. The group is owned by the client, which frees it
// with itself.
struct RecordGroup {
  AvahiEntryGroup* group = nullptr;
  bool published = false;    // records added and committed
  bool established = false;  // probing done, answered on the network

  bool create(AvahiClient* client, AvahiEntryGroupCallback on_state, void* owner) {
    if (group == nullptr) group = avahi_entry_group_new(client, on_state, owner);
    return group != nullptr;
  }
  void reset() {
    if (group != nullptr && published) avahi_entry_group_reset(group);
    published = false;
    established = false;
  }
};

void print_failure(int error) {
  std::printf("Bonjour advertising failed (%s); phones can still connect by IP\n",
              avahi_strerror(error));
  std::fflush(stdout);
}

}  // namespace

class Advertisement {
 public:
  explicit Advertisement(Publication plan) : plan_(std::move(plan)) {}
  Advertisement(const Advertisement&) = delete;
  Advertisement& operator=(const Advertisement&) = delete;

  // Freeing the client closes its D-Bus connection at once; avahi-daemon then drops our
  // records and sends goodbyes. Freeing the entry groups first would instead make one
  // blocking D-Bus call each, which against a hung daemon lasts the 25 s D-Bus time-out.
  ~Advertisement() {
    if (poll_running_) avahi_threaded_poll_stop(poll_.get());
    client_.reset();
    poll_.reset();
  }

  // Returns AVAHI_OK once the records are established or still probing after the wait.
  int start() {
    poll_.reset(avahi_threaded_poll_new());
    if (!poll_) return AVAHI_ERR_NO_MEMORY;
    int error = AVAHI_OK;
    // The client must exist before the poll thread runs: Avahi's poll asserts otherwise.
    client_.reset(avahi_client_new(avahi_threaded_poll_get(poll_.get()), AvahiClientFlags{},
                                   &Advertisement::on_client_state, this, &error));
    if (!client_) return error;
    if (plan_.error != AVAHI_OK) return plan_.error;
    if (avahi_threaded_poll_start(poll_.get()) < 0) return AVAHI_ERR_OS;
    poll_running_ = true;
    return wait_for_outcome();
  }

 private:
  static void on_client_state(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<Advertisement*>(self)->client_state_changed(client, state);
  }
  static void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<Advertisement*>(self)->group_state_changed(group, state);
  }
  void client_state_changed(AvahiClient* client, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (plan_.error == AVAHI_OK) publish(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)establishing its own host name; ours follow once it runs again.
        withdraw_all();
        break;
      case AVAHI_CLIENT_FAILURE:
        settle(Outcome::failed, avahi_client_errno(client));
        break;
      case AVAHI_CLIENT_CONNECTING:
        break;
    }
  }

  void group_state_changed(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    AvahiClient* client = avahi_entry_group_get_client(group);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        (group == host_.group ? host_ : service_).established = true;
        if (service_.established && (!host_.published || host_.established)) {
          settle(Outcome::established, AVAHI_OK);
        }
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        // Another host already uses the name: take Avahi's next alternative so phones still
        // find this computer, under "Name #2" or at "Label-2.local".
        if (group == host_.group) {
          plan_.host_label = alternative(avahi_alternative_host_name, plan_.host_label);
          withdraw_all();  // the service must point at the new host name
        } else {
          plan_.service_name = alternative(avahi_alternative_service_name, plan_.service_name);
          service_.reset();
        }
        publish(client);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        settle(Outcome::failed, avahi_client_errno(client));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  static std::string alternative(char* (*next)(const char*), const std::string& name) {
    const AvahiString renamed(next(name.c_str()));
    return renamed ? std::string(renamed.get()) : name;
  }

  void publish(AvahiClient* client) {
    int error = publish_host(client);
    if (error == AVAHI_OK) error = publish_service(client);
    if (error != AVAHI_OK) settle(Outcome::failed, error);
  }

  // Our own A record for "<label>.local" on the interface that carries the address. The
  // reverse PTR is left out: avahi-daemon already publishes one for the same address, and a
  // second is refused as a local name collision. When the label is the daemon's own host
  // name, the daemon already answers for it (and would refuse ours the same way).
  int publish_host(AvahiClient* client) {
    if (!plan_.address || host_.published || is_daemon_host_name(client)) return AVAHI_OK;
    if (!host_.create(client, &Advertisement::on_group_state, this)) return avahi_client_errno(client);
    const AvahiAddress address = avahi_ipv4(*plan_.address);
    if (avahi_entry_group_add_address(host_.group, plan_.interface, plan_.protocol,
                                      AVAHI_PUBLISH_NO_REVERSE, plan_.host_name().c_str(),
                                      &address) < 0 ||
        avahi_entry_group_commit(host_.group) < 0) {
      return avahi_client_errno(client);
    }
    host_.published = true;
    return AVAHI_OK;
  }

  bool is_daemon_host_name(AvahiClient* client) const {
    const char* daemon_host = avahi_client_get_host_name_fqdn(client);
    return daemon_host != nullptr && avahi_domain_equal(daemon_host, plan_.host_name().c_str());
  }

  // With an address: on its interface, pointing at "<label>.local". Without one the daemon
  // fills in its own host name, whose addresses it publishes on every interface it serves and
  // keeps current as interfaces come and go.
  int publish_service(AvahiClient* client) {
    if (service_.published) return AVAHI_OK;
    if (!service_.create(client, &Advertisement::on_group_state, this)) return avahi_client_errno(client);
    const std::string host = plan_.host_name();
    if (avahi_entry_group_add_service_strlst(service_.group, plan_.interface, plan_.protocol,
                                             AvahiPublishFlags{}, plan_.service_name.c_str(),
                                             kServiceType, kDomain,
                                             plan_.address ? host.c_str() : nullptr,
                                             kStreamPort, nullptr) < 0 ||
        avahi_entry_group_commit(service_.group) < 0) {
      return avahi_client_errno(client);
    }
    service_.published = true;
    return AVAHI_OK;
  }

  void withdraw_all() {
    host_.reset();
    service_.reset();
  }

  // The first outcome counts; later changes happen unobserved while the service runs.
  void settle(Outcome outcome, int error) {
    {
      const std::lock_guard lock(outcome_mutex_);
      if (outcome_ != Outcome::pending) return;
      outcome_ = outcome;
      error_ = error;
    }
    outcome_changed_.notify_all();
  }

  int wait_for_outcome() {
    std::unique_lock lock(outcome_mutex_);
    outcome_changed_.wait_for(lock, kRegistrationWait,
                              [this] { return outcome_ != Outcome::pending; });
    return outcome_ == Outcome::failed ? error_ : AVAHI_OK;
  }

  Publication plan_;
  std::unique_ptr<AvahiThreadedPoll, ThreadedPollDeleter> poll_;
  std::unique_ptr<AvahiClient, ClientDeleter> client_;
  bool poll_running_ = false;
  // Touched only on the poll thread (or before it starts).
  RecordGroup host_;
  RecordGroup service_;

  std::mutex outcome_mutex_;
  std::condition_variable outcome_changed_;
  Outcome outcome_ = Outcome::pending;
  int error_ = AVAHI_OK;
};

void AdvertisementDeleter::operator()(Advertisement* advertisement) const {
  std::unique_ptr<Advertisement> owned(advertisement);
}

AdvertisementHandle start_advertising(const std::string& instance_name, StatusText* failure) {
  auto advertisement = std::make_unique<Advertisement>(plan_publication(instance_name));
  if (const int error = advertisement->start(); error != AVAHI_OK) {
    advertisement.reset();
    print_failure(error);
    if (failure != nullptr) failure->set(avahi_strerror(error));
    return nullptr;
  }
  if (failure != nullptr) failure->clear();
  return AdvertisementHandle(advertisement.release());
}

void stop_advertising(AdvertisementHandle handle, const std::string& /*instance_name*/) {
  // The daemon withdraws every record of a client that disconnects, whatever the names.
  handle.reset();
}

}  // namespace corvella
