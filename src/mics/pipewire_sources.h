// The PipeWire side of the microphones: one thread loop, one context, and while connected one
// core with the seven source streams and a registry that follows the session manager. Each
// stream's process callback runs on PipeWire's real-time data thread and reads its ring
// through a DriftFollower; it takes no lock.
#pragma once

#include <pipewire/pipewire.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "base/wake_event.h"
#include "mics/drift_follower.h"
#include "mics/voice_taps.h"

namespace corvella {

// The largest quantum a process callback serves; a larger request is served in part.
inline constexpr std::size_t kMaxQuantumFrames = 8192;

class PipeWireSources {
 public:
  static constexpr std::size_t kStreams = VoiceTaps::kSingers + 1;  // six singers, then all

  // `changed` is raised from PipeWire's thread when the connection breaks and when the session
  // manager goes or comes back.
  PipeWireSources(VoiceTaps& taps, WakeEvent& changed);
  ~PipeWireSources();
  PipeWireSources(const PipeWireSources&) = delete;
  PipeWireSources& operator=(const PipeWireSources&) = delete;

  // Connects and publishes the seven sources; empty on success, else why not (nothing left
  // connected).
  std::string connect();
  // Withdraws the sources and publishes them anew, as nodes no session manager has set up yet,
  // while the session manager is away: take_manager_back() tells when one is there again.
  std::string republish();
  // Withdraws the sources and drops the connection (no-op when not connected).
  void disconnect();
  bool connected() const { return core_ != nullptr; }
  // Whether the connection broke since connect(); read on the owning thread.
  bool broken() const { return broken_.load(std::memory_order_acquire); }
  // Whether the session manager (the client that links streams: it keeps the "default"
  // metadata) went away, or came back after it had gone, since (re)publishing or the last
  // call; the owning thread takes each once.
  bool take_manager_left() { return manager_left_.exchange(false, std::memory_order_acq_rel); }
  bool take_manager_back() { return manager_back_.exchange(false, std::memory_order_acq_rel); }
  // Sets slot `index`'s description when it differs from the one published.
  void describe(std::size_t index, const std::string& description);

  struct Source;  // one stream and its reader

 private:
  std::string start_loop();
  std::string publish(bool manager_away);
  std::string create_source(std::size_t index);
  bool wait_until_published();

  static void on_core_error(void* data, std::uint32_t id, int seq, int res, const char* message);
  static void on_global(void* data, std::uint32_t id, std::uint32_t permissions, const char* type,
                        std::uint32_t version, const spa_dict* props);
  static void on_global_remove(void* data, std::uint32_t id);

  VoiceTaps& taps_;
  WakeEvent& changed_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook core_listener_{};
  pw_core_events core_events_{};
  std::atomic<bool> broken_{false};
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  pw_registry_events registry_events_{};
  // PipeWire's thread, or connect() under the loop's lock: the session manager's metadata, and
  // whether it went away.
  std::uint32_t manager_id_ = SPA_ID_INVALID;
  bool manager_gone_ = false;
  std::atomic<bool> manager_left_{false};
  std::atomic<bool> manager_back_{false};
  std::array<std::unique_ptr<Source>, kStreams> sources_;
};

}  // namespace corvella
