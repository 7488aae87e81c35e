// The six singer slots shared by receiver, audio, statistics and window threads,
// and the window's singer list built from them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/voice_chain.h"
#include "jitter/jitter_buffer.h"

namespace corvella {

class SettingsStore;

constexpr std::size_t kSlotCount = 6;
constexpr std::uint64_t kSlotTakeoverMs = 30000;  // a silent phone loses its slot after this
constexpr std::uint64_t kListedForMs = 3000;      // the window lists a phone heard this recently
constexpr std::size_t kBlockMax = 256;
constexpr std::size_t kWaveHistory = 256;
constexpr std::size_t kWaveSpan = 480;     // samples per wave-history entry (10 ms)
constexpr std::size_t kWaveformLength = 150;

struct SingerSlot {
  SingerSlot(std::uint64_t index, std::int64_t fixed_target, std::int64_t max_target);

  const std::uint64_t slot_index;
  JitterBuffer jitter;
  std::atomic<std::uint64_t> phone_id{0};
  std::atomic<std::uint64_t> last_seen_ms{0};
  VoiceSettings settings;

  // Audio thread only, under chain_lock (taken before the jitter reader lock).
  std::mutex chain_lock;
  VoiceChain chain;
  StereoReverb reverb;
  std::array<float, kBlockMax> scratch{};
  std::uint64_t wave_count = 0;
  float wave_peak = 0.0f;
  // Feeds the chain output of one block into the wave history (under chain_lock).
  void record_wave(std::span<const float> chain_output);

  std::array<std::atomic<float>, kWaveHistory> wave_history{};
  std::atomic<std::uint64_t> wave_write_index{0};  // release by audio, acquire by window
  std::atomic<float> output_peak{0.0f};
  std::atomic<float> queued_ms{0.0f};
  std::atomic<std::uint64_t> dropouts_per_second{0};
};

class SlotTable {
 public:
  SlotTable(std::int64_t fixed_target, std::int64_t max_target);
  SingerSlot& operator[](std::size_t i) { return *slots_[i]; }
  const SingerSlot& operator[](std::size_t i) const { return *slots_[i]; }
  static constexpr std::size_t size() { return kSlotCount; }

  // The phone's own slot, else the first free or taken-over slot, else null. Does not assign.
  SingerSlot* find_slot(std::uint64_t phone_id, std::uint64_t now_ms);

 private:
  std::array<std::unique_ptr<SingerSlot>, kSlotCount> slots_;
};

// Phone id in keys: lower-case hex without leading zeros (255 → "ff").
std::string phone_hex(std::uint64_t phone_id);
// "dev.<hex>.<field>"
std::string setting_key(std::uint64_t phone_id, std::string_view field);
// "nick.<hex>"
std::string nick_key(std::uint64_t phone_id);

// A newly slotted phone's settings: the defaults, replaced by every stored JSON number.
// The caller holds the store's lock.
VoiceSettingsValues load_voice_settings(const SettingsStore& store, std::uint64_t phone_id);

// Sets "dev.<hex>.<field>" to the value as a JSON number, or null when not finite.
// The caller holds the store's lock.
void store_setting(SettingsStore& store, std::uint64_t phone_id, std::string_view field,
                   float value);

// The window's record of one listed phone.
struct SingerView {
  std::string name;
  std::vector<float> waveform;  // kWaveformLength values, oldest first (empty before first update)
  double last_active = 0.0;
  float meter_db = -90.0f;
  bool expanded = true;
};

using SingerViews = std::map<std::uint64_t, SingerView>;

// One frame of the singer list: updates the views of listed phones and returns their ids in
// table order. Takes the store's lock only to name a new view.
std::vector<std::uint64_t> update_singer_list(SlotTable& slots, SingerViews& views, double dt,
                                              double now_s, std::uint64_t now_ms,
                                              SettingsStore& store);

}  // namespace corvella
