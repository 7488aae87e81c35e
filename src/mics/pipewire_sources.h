// The PipeWire side of the microphones: one thread loop, one context, and while connected one
// core with the seven source streams. Each stream's process callback runs on PipeWire's
// real-time data thread and reads its ring through a DriftFollower; it takes no lock.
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

  // `lost` is raised from PipeWire's thread when the connection breaks.
  PipeWireSources(VoiceTaps& taps, WakeEvent& lost);
  ~PipeWireSources();
  PipeWireSources(const PipeWireSources&) = delete;
  PipeWireSources& operator=(const PipeWireSources&) = delete;

  // Connects and publishes the seven sources; empty on success, else why not (nothing left
  // connected).
  std::string connect();
  // Withdraws the sources and drops the connection (no-op when not connected).
  void disconnect();
  bool connected() const { return core_ != nullptr; }
  // Whether the connection broke since connect(); read on the owning thread.
  bool broken() const { return broken_.load(std::memory_order_acquire); }
  // Sets slot `index`'s description when it differs from the one published.
  void describe(std::size_t index, const std::string& description);

  struct Source;  // one stream and its reader

 private:
  std::string start_loop();
  std::string create_source(std::size_t index);
  bool wait_until_published();

  static void on_core_error(void* data, std::uint32_t id, int seq, int res, const char* message);

  VoiceTaps& taps_;
  WakeEvent& lost_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook core_listener_{};
  pw_core_events core_events_{};
  std::atomic<bool> broken_{false};
  std::array<std::unique_ptr<Source>, kStreams> sources_;
};

}  // namespace corvella
