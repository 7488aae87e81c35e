// The window's per-frame list of singing phones, with names, meters and waveforms.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "settings/settings_store.h"
#include "singer/phone_settings.h"
#include "singer/slots.h"
#include "ui/singer_list.h"

namespace corvella {

namespace {

constexpr float kMeterFallDbPerSecond = 45.0f;
constexpr float kMeterFloorAmplitude = 0.00001f;  // -100 dB
constexpr std::size_t kActivityWindow = 20;      // 200 ms of waveform
constexpr float kActivityThreshold = 0.03f;

bool is_listed(const SingerSlot& slot, std::uint64_t phone_id, std::uint64_t now_ms) {
  if (phone_id == 0) return false;
  const std::uint64_t last_seen = slot.last_seen_ms.load(std::memory_order_relaxed);
  // The receiver may stamp a packet after the window read its clock; that phone was heard
  // just now, not 2^64 ms ago.
  if (last_seen >= now_ms) return true;
  return now_ms - last_seen < kListedForMs;
}

std::string view_name(SettingsStore& store, const SingerSlot& slot, std::uint64_t phone_id) {
  std::optional<nlohmann::json> nick;
  {
    std::lock_guard lock(store.mutex());
    nick = store.get(nick_key(phone_id));
  }
  if (nick && nick->is_string()) return nick->get<std::string>();
  return "Phone " + std::to_string(slot.slot_index + 1);
}

// Peak-hold level: falls 45 dB per second, jumps up to the loudest output since last frame.
void update_meter(SingerView& view, SingerSlot& slot, double dt) {
  float peak = slot.output_peak.exchange(0.0f, std::memory_order_relaxed);
  // NaN and negative peaks count as silence; an infinite one as the loudest finite level.
  if (!(peak > kMeterFloorAmplitude)) peak = kMeterFloorAmplitude;
  peak = std::min(peak, std::numeric_limits<float>::max());
  const float level_db = 20.0f * std::log10(peak);
  const auto fallen = static_cast<float>(static_cast<double>(view.meter_db) -
                                         static_cast<double>(kMeterFallDbPerSecond) * dt);
  view.meter_db = std::max(fallen, level_db);
}

// The last kWaveformLength wave-history entries, oldest first, zeros before the first one.
void update_waveform(SingerView& view, const SingerSlot& slot) {
  const std::uint64_t written = slot.wave_write_index.load(std::memory_order_acquire);
  view.waveform.assign(kWaveformLength, 0.0f);
  for (std::size_t k = 0; k < kWaveformLength; ++k) {
    if (written + k < kWaveformLength) continue;
    const std::uint64_t entry = written + k - kWaveformLength;
    view.waveform[k] = slot.wave_history[entry % kWaveHistory].load(std::memory_order_relaxed);
  }
}

bool recently_singing(const SingerView& view) {
  const auto recent = view.waveform.end() - static_cast<std::ptrdiff_t>(kActivityWindow);
  return *std::max_element(recent, view.waveform.end()) > kActivityThreshold;
}

}  // namespace

std::vector<std::uint64_t> update_singer_list(SlotTable& slots, SingerViews& views, double dt,
                                              double now_s, std::uint64_t now_ms,
                                              SettingsStore& store) {
  std::vector<std::uint64_t> listed;
  for (std::size_t i = 0; i < SlotTable::size(); ++i) {
    SingerSlot& slot = slots[i];
    const std::uint64_t phone_id = slot.phone_id.load(std::memory_order_acquire);
    if (!is_listed(slot, phone_id, now_ms)) continue;

    auto found = views.find(phone_id);
    if (found == views.end()) {
      SingerView view;
      view.name = view_name(store, slot, phone_id);
      found = views.emplace(phone_id, std::move(view)).first;
    }
    SingerView& view = found->second;
    update_meter(view, slot, dt);
    update_waveform(view, slot);
    if (recently_singing(view)) view.last_active = now_s;
    listed.push_back(phone_id);
  }
  return listed;
}

}  // namespace corvella
