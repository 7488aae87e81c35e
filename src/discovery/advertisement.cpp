// DNS-SD advertisement through the system's avahi-daemon (libavahi-client over D-Bus).
//
// Threading: a responder thread of our own runs an AvahiSimplePoll and makes every Avahi call:
// it creates the client (in no-fail mode, so it waits for a daemon that is not running), adds
// the records from Avahi's callbacks and reconnects after the daemon went away or failed. Each
// call into the daemon blocks that thread until the daemon answers, which for a hung daemon is
// libdbus's 25 s time-out; so the caller of start_advertising never calls the daemon itself but
// waits with its own bounds on what the responder thread reports, and stopping leaves a thread
// stuck in such a call to finish and clean up by itself.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/timeval.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "base/console.h"
#include "base/wake_event.h"
#include "discovery/discovery.h"

namespace corvella {
namespace {

constexpr const char* kServiceType = "_corvella._udp";
constexpr const char* kDomain = "local";

// A running daemon answers a D-Bus call within milliseconds; one that has not answered after
// a second hangs, and libdbus would wait 25 s for it.
constexpr auto kAnswerWait = std::chrono::seconds(1);
// Probing a unique name takes three probes 250 ms apart after a random delay of up to 250 ms,
// so a healthy daemon settles in about one second; the bound leaves room for a loaded machine
// without holding up start-up for long. After it the registration goes on; what phones then
// see is printed when it settles.
constexpr auto kRegistrationWait = std::chrono::seconds(2);
// How long stopping waits for the responder thread; one stuck in a call to a hung daemon is
// left to finish and clean up by itself.
constexpr auto kStopWait = std::chrono::milliseconds(500);
// After a failure other than the daemon going away (which is followed at once), the next try.
constexpr unsigned kReconnectDelayMs = 2000;

struct AvahiStringDeleter {
  void operator()(char* text) const { avahi_free(text); }
};
using AvahiString = std::unique_ptr<char, AvahiStringDeleter>;

struct SimplePollDeleter {
  void operator()(AvahiSimplePoll* poll) const { avahi_simple_poll_free(poll); }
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
  int error = AVAHI_OK;  // a local check failed: this name can never be advertised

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
  print_out(std::string("Bonjour advertising failed (") + avahi_strerror(error) +
            "); phones can still connect by IP\n");
}

// What the user was last told about the advertisement.
enum class Told { nothing, failed, advertised };

// What the responder thread reports to start-up and to the owner; guarded by `mutex`.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  bool answered = false;     // the daemon runs and holds our records (probing or established)
  bool established = false;  // the records are answered on the network
  int failure = AVAHI_OK;    // why nothing is advertised now
  std::string name;          // the service name the daemon last established
  bool started = false;      // start-up has told the user; later news is printed as it comes
  Told told = Told::nothing;
  std::string told_name;
  bool finished = false;  // the responder thread has left its loop
};

// Everything that talks to the daemon. Lives on the responder thread; shared with the owner,
// so that a thread stuck in a call to a hung daemon keeps it alive after the owner is gone.
class Responder {
 public:
  Responder(Publication plan, std::shared_ptr<SharedText> shown_name,
            std::shared_ptr<SharedText> failure)
      : plan_(std::move(plan)),
        shown_name_(std::move(shown_name)),
        failure_(std::move(failure)),
        poll_(avahi_simple_poll_new()) {
    progress_.name = plan_.service_name;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // What the window says about the advertisement: the daemon's error while nothing is
  // advertised, empty otherwise.
  void show_failure(int error) {
    if (failure_) failure_->set(error == AVAHI_OK ? std::string() : avahi_strerror(error));
  }
  // Freeing the client closes its D-Bus connection at once; avahi-daemon then drops our
  // records and sends goodbyes. Freeing the entry groups first would instead make one
  // blocking D-Bus call each.
  ~Responder() {
    client_.reset();
    poll_.reset();
  }

  bool usable() const { return poll_ != nullptr && stop_event_.valid(); }
  Progress& progress() { return progress_; }

  // The responder thread's body: connect, then serve Avahi's events until asked to stop.
  void run() {
    const AvahiPoll* api = avahi_simple_poll_get(poll_.get());
    api->watch_new(api, stop_event_.fd(), AVAHI_WATCH_IN, &Responder::on_stop_event, this);
    reconnect_timer_ = api->timeout_new(api, nullptr, &Responder::on_reconnect_timer, this);
    connect();
    while (!stopping_.load(std::memory_order_acquire)) {
      // 1 once quit, negative on a failure of poll() itself: either ends the service.
      if (avahi_simple_poll_iterate(poll_.get(), -1) != 0) break;
    }
    client_.reset();
    {
      const std::lock_guard lock(progress_.mutex);
      progress_.finished = true;
    }
    progress_.changed.notify_all();
  }

  // Any thread: ends the loop soon, or as soon as a call into the daemon returns.
  void request_stop() {
    stopping_.store(true, std::memory_order_release);
    stop_event_.raise();
  }

 private:
  static void on_stop_event(AvahiWatch* /*watch*/, int /*fd*/, AvahiWatchEvent /*event*/,
                            void* self) {
    auto* responder = static_cast<Responder*>(self);
    avahi_simple_poll_quit(responder->poll_.get());
  }
  static void on_reconnect_timer(AvahiTimeout* timer, void* self) {
    avahi_simple_poll_get(static_cast<Responder*>(self)->poll_.get())->timeout_update(timer,
                                                                                      nullptr);
    static_cast<Responder*>(self)->reconnect();
  }
  static void on_client_state(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<Responder*>(self)->client_state_changed(client, state);
  }
  static void on_group_state(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<Responder*>(self)->group_state_changed(group, state);
  }

  void connect() {
    int error = AVAHI_OK;
    // The callback may run inside avahi_client_new, before client_ is set: it uses its
    // argument.
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll_.get()),
                                           AVAHI_CLIENT_NO_FAIL, &Responder::on_client_state,
                                           this, &error);
    if (client == nullptr) {
      failed(error);
      schedule_reconnect(kReconnectDelayMs);
      return;
    }
    client_.reset(client);
  }

  void reconnect() {
    host_ = {};
    service_ = {};
    client_.reset();  // frees the groups with it
    connect();
  }

  void schedule_reconnect(unsigned delay_ms) {
    timeval when{};
    avahi_elapse_time(&when, delay_ms, 0);
    avahi_simple_poll_get(poll_.get())->timeout_update(reconnect_timer_, &when);
  }

  void client_state_changed(AvahiClient* client, AvahiClientState state) {
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        answered();
        publish(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)establishing its own host name; ours follow once it runs again.
        answered();
        withdraw_all();
        break;
      case AVAHI_CLIENT_CONNECTING:
        // No daemon owns its bus name: the client waits for one to appear.
        failed(AVAHI_ERR_NO_DAEMON);
        break;
      case AVAHI_CLIENT_FAILURE: {
        const int error = avahi_client_errno(client);
        failed(error);
        // The daemon went away (or restarted): a new client waits for it to come back.
        // Anything else is tried again a little later. Never from inside this callback,
        // which may still use the client.
        schedule_reconnect(error == AVAHI_ERR_DISCONNECTED ? 0 : kReconnectDelayMs);
        break;
      }
    }
  }

  void group_state_changed(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    AvahiClient* client = avahi_entry_group_get_client(group);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        (group == host_.group ? host_ : service_).established = true;
        if (service_.established && (!host_.published || host_.established)) {
          established(plan_.service_name);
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
        failed(avahi_client_errno(client));
        schedule_reconnect(kReconnectDelayMs);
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
    if (error != AVAHI_OK) {
      failed(error);
      schedule_reconnect(kReconnectDelayMs);
    }
  }

  // Our own A record for "<label>.local" on the interface that carries the address. The
  // reverse PTR is left out: avahi-daemon already publishes one for the same address, and a
  // second is refused as a local name collision. When the label is the daemon's own host
  // name, the daemon already answers for it (and would refuse ours the same way).
  int publish_host(AvahiClient* client) {
    if (!plan_.address || host_.published || is_daemon_host_name(client)) return AVAHI_OK;
    if (!host_.create(client, &Responder::on_group_state, this)) {
      return avahi_client_errno(client);
    }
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
    if (!service_.create(client, &Responder::on_group_state, this)) {
      return avahi_client_errno(client);
    }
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

  // The three reports below tell start-up what happened; once start-up has told the user,
  // they print each change of what phones can see, once.
  void answered() {
    show_failure(AVAHI_OK);
    {
      const std::lock_guard lock(progress_.mutex);
      progress_.answered = true;
      progress_.failure = AVAHI_OK;
    }
    progress_.changed.notify_all();
  }

  void failed(int error) {
    show_failure(error);
    {
      const std::lock_guard lock(progress_.mutex);
      progress_.answered = false;
      progress_.established = false;
      progress_.failure = error;
      if (progress_.started && progress_.told != Told::failed && !stopping()) {
        print_failure(error);
        progress_.told = Told::failed;
      }
    }
    progress_.changed.notify_all();
  }

  void established(const std::string& name) {
    if (shown_name_) shown_name_->set(name);
    show_failure(AVAHI_OK);
    {
      const std::lock_guard lock(progress_.mutex);
      progress_.answered = true;
      progress_.established = true;
      progress_.failure = AVAHI_OK;
      progress_.name = name;
      if (progress_.started && !stopping()) {
        if (progress_.told == Told::failed) {
          print_out("Bonjour advertising restored; phones see this computer as \"" + name +
                    "\"\n");
        } else if (progress_.told_name != name) {
          print_out("Bonjour name already taken; phones see this computer as \"" + name +
                    "\"\n");
        }
        progress_.told = Told::advertised;
        progress_.told_name = name;
      }
    }
    progress_.changed.notify_all();
  }

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  Publication plan_;
  const std::shared_ptr<SharedText> shown_name_;
  const std::shared_ptr<SharedText> failure_;
  std::unique_ptr<AvahiSimplePoll, SimplePollDeleter> poll_;
  WakeEvent stop_event_;
  std::atomic<bool> stopping_{false};
  // Touched only on the responder thread.
  std::unique_ptr<AvahiClient, ClientDeleter> client_;
  AvahiTimeout* reconnect_timer_ = nullptr;  // owned by the poll
  RecordGroup host_;
  RecordGroup service_;

  Progress progress_;
};

}  // namespace

class Advertisement {
 public:
  explicit Advertisement(std::shared_ptr<Responder> responder)
      : responder_(std::move(responder)) {}
  Advertisement(const Advertisement&) = delete;
  Advertisement& operator=(const Advertisement&) = delete;

  ~Advertisement() {
    if (!thread_.joinable()) return;
    responder_->request_stop();
    Progress& progress = responder_->progress();
    std::unique_lock lock(progress.mutex);
    if (progress.changed.wait_for(lock, kStopWait, [&] { return progress.finished; })) {
      lock.unlock();
      thread_.join();
    } else {
      // Stuck in a call to a hung daemon: the thread owns its share of the responder and
      // frees it when the call returns.
      lock.unlock();
      thread_.detach();
    }
  }

  // Starts the responder thread and waits for the daemon; prints the failure line when the
  // service is not advertised by the end of the wait.
  void start() {
    thread_ = std::thread([responder = responder_] { responder->run(); });
    const auto begin = std::chrono::steady_clock::now();
    Progress& progress = responder_->progress();
    std::unique_lock lock(progress.mutex);
    progress.changed.wait_until(lock, begin + kAnswerWait, [&] {
      return progress.answered || progress.failure != AVAHI_OK;
    });
    if (progress.answered) {
      progress.changed.wait_until(lock, begin + kRegistrationWait, [&] {
        return progress.established || !progress.answered;
      });
    }
    progress.started = true;
    if (progress.answered) {
      progress.told = Told::advertised;
      progress.told_name = progress.name;
    } else {
      // The daemon did not answer at all within the wait: it hangs.
      const int error = progress.failure != AVAHI_OK ? progress.failure : AVAHI_ERR_TIMEOUT;
      print_failure(error);
      responder_->show_failure(error);
      progress.told = Told::failed;
    }
  }

  bool advertised() const {
    Progress& progress = responder_->progress();
    const std::lock_guard lock(progress.mutex);
    return progress.answered;
  }

 private:
  std::shared_ptr<Responder> responder_;
  std::thread thread_;
};

void AdvertisementDeleter::operator()(Advertisement* advertisement) const {
  std::unique_ptr<Advertisement> owned(advertisement);
}

AdvertisementHandle start_advertising(const std::string& instance_name,
                                      std::shared_ptr<SharedText> shown_name,
                                      std::shared_ptr<SharedText> failure) {
  Publication plan = plan_publication(instance_name);
  if (plan.error != AVAHI_OK) {
    print_failure(plan.error);
    if (failure) failure->set(avahi_strerror(plan.error));
    return nullptr;
  }
  auto responder =
      std::make_shared<Responder>(std::move(plan), std::move(shown_name), failure);
  if (!responder->usable()) {
    print_failure(AVAHI_ERR_NO_MEMORY);
    if (failure) failure->set(avahi_strerror(AVAHI_ERR_NO_MEMORY));
    return nullptr;
  }
  AdvertisementHandle advertisement(new Advertisement(std::move(responder)));
  advertisement->start();
  return advertisement;
}

bool is_advertised(const Advertisement& advertisement) {
  return advertisement.advertised();
}

void stop_advertising(AdvertisementHandle handle, const std::string& /*instance_name*/) {
  // The daemon withdraws every record of a client that disconnects, whatever the names.
  handle.reset();
}

}  // namespace corvella
