// The window's list of singing phones, built from the slots once a frame.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvella {

class SettingsStore;
class SlotTable;

constexpr std::uint64_t kListedForMs = 3000;  // the window lists a phone heard this recently
constexpr std::size_t kWaveformLength = 150;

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
