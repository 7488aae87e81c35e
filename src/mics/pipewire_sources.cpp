#include "pipewire_sources.h"

#include <pipewire/extensions/metadata.h>
#include <pthread.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/system_error.h"
#include "base/units.h"
#include "mics/microphones.h"

namespace corvella {
namespace {

// How long connect() waits for the server to take all seven streams.
constexpr auto kPublishTimeout = std::chrono::seconds(3);

// Channel positions of the six-channel source: ALSA's own order for six channels (front
// left and right, rear left and right, centre, LFE). A client that opens six channels without
// a map (the PulseAudio and PipeWire ALSA plugins, so PortAudio and Performous) asks for
// exactly these, so the channels meet one to one and are never remixed: singer k on channel k.
constexpr std::array<std::uint32_t, VoiceTaps::kSingers> kAllSingersPositions = {
    SPA_AUDIO_CHANNEL_FL, SPA_AUDIO_CHANNEL_FR, SPA_AUDIO_CHANNEL_RL,
    SPA_AUDIO_CHANNEL_RR, SPA_AUDIO_CHANNEL_FC, SPA_AUDIO_CHANNEL_LFE,
};

}  // namespace

struct PipeWireSources::Source {
  Source(FrameRing& ring, std::size_t slot)
      : index(slot), follower(ring, kMaxQuantumFrames, kStreamRate), channels(ring.channels()) {}

  std::size_t index;  // slot, or kSingers for the six-channel source
  DriftFollower follower;
  std::size_t channels;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  pw_stream_events events{};
  std::string description;
  // Set from the stream's state changes (PipeWire's main thread), taken by the process
  // callback: a stream that starts again reads only the newest frames.
  std::atomic<bool> restart{true};
  std::atomic<bool> published{false};
  std::atomic<bool> failed{false};
  pw_thread_loop* loop = nullptr;  // signalled on every state change
  // The process callback's own: when it last pulled (none yet after a restart).
  std::optional<std::chrono::steady_clock::time_point> last_pull;
};

namespace {

void on_process(void* data) {
  auto& source = *static_cast<PipeWireSources::Source*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(source.stream);
  if (buffer == nullptr) return;
  spa_data& block = buffer->buffer->datas[0];
  if (block.data == nullptr) {
    pw_stream_queue_buffer(source.stream, buffer);
    return;
  }
  if (source.restart.exchange(false, std::memory_order_acq_rel)) {
    source.follower.reset();
    source.last_pull.reset();
  }
  const std::size_t stride = sizeof(float) * source.channels;
  std::size_t frames = block.maxsize / stride;
  if (buffer->requested > 0 && buffer->requested < frames) frames = buffer->requested;
  if (frames > kMaxQuantumFrames) frames = kMaxQuantumFrames;
  // How long since the last cycle, in frames: a graph cycle that came late and was not made up
  // for leaves a backlog the follower drops rather than keeping the recording late.
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = source.last_pull
                             ? std::chrono::duration<double>(now - *source.last_pull).count() *
                                   static_cast<double>(kStreamRate)
                             : static_cast<double>(frames);
  source.last_pull = now;
  source.follower.pull(std::span<float>(static_cast<float*>(block.data), frames * source.channels),
                       frames, elapsed);
  block.chunk->offset = 0;
  block.chunk->stride = static_cast<std::int32_t>(stride);
  block.chunk->size = static_cast<std::uint32_t>(frames * stride);
  pw_stream_queue_buffer(source.stream, buffer);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto& source = *static_cast<PipeWireSources::Source*>(data);
  switch (state) {
    case PW_STREAM_STATE_ERROR:
      source.failed.store(true, std::memory_order_release);
      break;
    case PW_STREAM_STATE_PAUSED:
    case PW_STREAM_STATE_STREAMING:
      source.published.store(true, std::memory_order_release);
      source.restart.store(true, std::memory_order_release);
      break;
    default:
      break;
  }
  pw_thread_loop_signal(source.loop, false);
}

}  // namespace

PipeWireSources::PipeWireSources(VoiceTaps& taps, WakeEvent& changed)
    : taps_(taps), changed_(changed) {
  for (std::size_t k = 0; k < kStreams; ++k) {
    FrameRing& ring = k < VoiceTaps::kSingers ? taps_.singer(k) : taps_.all();
    sources_[k] = std::make_unique<Source>(ring, k);
    sources_[k]->events.version = PW_VERSION_STREAM_EVENTS;
    sources_[k]->events.process = on_process;
    sources_[k]->events.state_changed = on_state_changed;
  }
  core_events_.version = PW_VERSION_CORE_EVENTS;
  core_events_.error = on_core_error;
  registry_events_.version = PW_VERSION_REGISTRY_EVENTS;
  registry_events_.global = on_global;
  registry_events_.global_remove = on_global_remove;
}

PipeWireSources::~PipeWireSources() {
  disconnect();
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

// The loop and context are made once and outlive connections.
std::string PipeWireSources::start_loop() {
  if (loop_ != nullptr) return {};
  pw_init(nullptr, nullptr);
  loop_ = pw_thread_loop_new("corvella-mics", nullptr);
  if (loop_ == nullptr) return "cannot make PipeWire's loop: " + system_error_text(errno);
  // The real-time client configuration: the data thread that runs the process callbacks.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
  if (context_ == nullptr) return "cannot make a PipeWire context: " + system_error_text(errno);
  if (int err = pw_thread_loop_start(loop_); err < 0) {
    return "cannot start PipeWire's loop: " + system_error_text(-err);
  }
  return {};
}

std::string PipeWireSources::connect() { return publish(false); }

std::string PipeWireSources::republish() {
  disconnect();
  return publish(true);
}

std::string PipeWireSources::publish(bool manager_away) {
  if (std::string error = start_loop(); !error.empty()) return error;
  pw_thread_loop_lock(loop_);
  broken_.store(false, std::memory_order_release);
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    const int err = errno;
    pw_thread_loop_unlock(loop_);
    return "no PipeWire server (" + system_error_text(err) + ")";
  }
  pw_core_add_listener(core_, &core_listener_, &core_events_, this);
  manager_id_ = SPA_ID_INVALID;
  manager_gone_ = manager_away;
  manager_left_.store(false, std::memory_order_relaxed);
  manager_back_.store(false, std::memory_order_relaxed);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (registry_ != nullptr) {
    pw_registry_add_listener(registry_, &registry_listener_, &registry_events_, this);
  }
  std::string error;
  for (std::size_t k = 0; k < kStreams && error.empty(); ++k) error = create_source(k);
  pw_thread_loop_unlock(loop_);
  if (error.empty() && !wait_until_published()) error = "PipeWire did not take the sources";
  if (!error.empty()) disconnect();
  return error;
}

std::string PipeWireSources::create_source(std::size_t index) {
  Source& source = *sources_[index];
  const bool all = index == VoiceTaps::kSingers;
  const std::string name = all ? kAllSingersSourceName : singer_source_name(index);
  source.description = all ? kAllSingersDescription : singer_source_description(index, {});
  source.published.store(false, std::memory_order_relaxed);
  source.failed.store(false, std::memory_order_relaxed);
  source.restart.store(true, std::memory_order_relaxed);
  source.loop = loop_;
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME,
      name.c_str(), PW_KEY_NODE_DESCRIPTION, source.description.c_str(), PW_KEY_NODE_NICK,
      source.description.c_str(), PW_KEY_MEDIA_NAME, source.description.c_str(),
      // Below every other node, so the session manager never makes one of these the default
      // microphone; a user may still pick them.
      PW_KEY_PRIORITY_SESSION, "-1", PW_KEY_NODE_VIRTUAL, "true", nullptr);
  source.stream = pw_stream_new(core_, name.c_str(), props);
  if (source.stream == nullptr) return "cannot make a PipeWire stream: " + system_error_text(errno);
  pw_stream_add_listener(source.stream, &source.listener, &source.events, &source);

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kStreamRate;
  info.channels = static_cast<std::uint32_t>(source.channels);
  if (all) {
    for (std::size_t c = 0; c < source.channels; ++c) info.position[c] = kAllSingersPositions[c];
  } else {
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  }
  std::array<std::uint8_t, 1024> pod{};
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, pod.data(), static_cast<std::uint32_t>(pod.size()));
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (int err = pw_stream_connect(source.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1);
      err < 0) {
    return "cannot publish " + name + ": " + system_error_text(-err);
  }
  return {};
}

bool PipeWireSources::wait_until_published() {
  const auto deadline = std::chrono::steady_clock::now() + kPublishTimeout;
  pw_thread_loop_lock(loop_);
  bool done = false;
  while (!done && !broken() && std::chrono::steady_clock::now() < deadline) {
    done = true;
    for (const auto& source : sources_) {
      if (source->failed.load(std::memory_order_acquire)) {
        pw_thread_loop_unlock(loop_);
        return false;
      }
      done = done && source->published.load(std::memory_order_acquire);
    }
    if (!done) pw_thread_loop_timed_wait(loop_, 1);
  }
  pw_thread_loop_unlock(loop_);
  return done;
}

void PipeWireSources::disconnect() {
  if (loop_ == nullptr || core_ == nullptr) return;
  pw_thread_loop_lock(loop_);
  for (auto& source : sources_) {
    if (source->stream == nullptr) continue;
    spa_hook_remove(&source->listener);
    pw_stream_destroy(source->stream);
    source->stream = nullptr;
  }
  if (registry_ != nullptr) {
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  spa_hook_remove(&core_listener_);
  pw_core_disconnect(core_);
  core_ = nullptr;
  pw_thread_loop_unlock(loop_);
}

void PipeWireSources::describe(std::size_t index, const std::string& description) {
  Source& source = *sources_[index];
  if (core_ == nullptr || source.stream == nullptr || source.description == description) return;
  source.description = description;
  const spa_dict_item items[] = {
      SPA_DICT_ITEM_INIT(PW_KEY_NODE_DESCRIPTION, source.description.c_str()),
      SPA_DICT_ITEM_INIT(PW_KEY_NODE_NICK, source.description.c_str()),
      SPA_DICT_ITEM_INIT(PW_KEY_MEDIA_NAME, source.description.c_str()),
  };
  const spa_dict dict = SPA_DICT_INIT_ARRAY(items);
  pw_thread_loop_lock(loop_);
  pw_stream_update_properties(source.stream, &dict);
  pw_thread_loop_unlock(loop_);
}

// PipeWire's thread: the server went away (or refused us).
void PipeWireSources::on_core_error(void* data, std::uint32_t id, int, int res, const char*) {
  auto& self = *static_cast<PipeWireSources*>(data);
  if (id != PW_ID_CORE || res != -EPIPE) return;
  self.broken_.store(true, std::memory_order_release);
  self.changed_.raise();
  pw_thread_loop_signal(self.loop_, false);
}

// PipeWire's thread. The session manager keeps the "default" metadata (the default devices)
// for as long as it runs, whichever session manager it is.
void PipeWireSources::on_global(void* data, std::uint32_t id, std::uint32_t, const char* type,
                                std::uint32_t, const spa_dict* props) {
  auto& self = *static_cast<PipeWireSources*>(data);
  if (self.manager_id_ != SPA_ID_INVALID || std::string_view(type) != PW_TYPE_INTERFACE_Metadata) {
    return;
  }
  const char* name = props != nullptr ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
  if (name == nullptr || std::string_view(name) != "default") return;
  self.manager_id_ = id;
  if (self.manager_gone_) {
    self.manager_gone_ = false;
    self.manager_back_.store(true, std::memory_order_release);
    self.changed_.raise();
  }
}

void PipeWireSources::on_global_remove(void* data, std::uint32_t id) {
  auto& self = *static_cast<PipeWireSources*>(data);
  if (id != self.manager_id_) return;
  self.manager_id_ = SPA_ID_INVALID;
  self.manager_gone_ = true;
  self.manager_left_.store(true, std::memory_order_release);
  self.changed_.raise();
}

}  // namespace corvella
