// The main window's widgets and the per-phone block of controls.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "gui_support.h"
#include "singer/slots.h"
#include "ui/singer_list.h"

namespace corvella {
class SettingsStore;
}

namespace corvella::ui {

// A filled 10 × 10-point dot at the cursor, hover-sensing only.
void status_dot(Rgba8 colour);

// The 160 × 10-point level bar at the cursor.
void level_meter(float level_db);

// The setting a slider edits: its label, its field in the phone's settings, its range in stored
// units, and how its value is shown (stored value × display_factor, then the suffix).
struct SliderSetting {
  const char* label;
  const char* field;
  float display_factor;
  double min;
  double max;
  const char* suffix;
};

// `text` is a buffer reused for the formatted value text.
void setting_slider(SettingsStore& store, std::uint64_t phone_id, const SliderSetting& setting,
                    std::atomic<float>& cell, bool enabled, std::string& text);
void setting_checkbox(SettingsStore& store, std::uint64_t phone_id, const char* label,
                      std::atomic<float>& cell, const char* field);

// One listed phone: status row, statistics line, the six voice controls while expanded,
// and a separator. `text` is a buffer reused for the formatted lines.
void phone_block(SettingsStore& store, SingerSlot& slot, std::uint64_t phone_id,
                 SingerView& view, FontLibrary& fonts, std::string& text);

// Places the next item of height `item_height` centred on a row that starts at `row_top`
// (window-local y) and is `row_height` tall.
void centre_in_row(float row_top, float row_height, float item_height);

}  // namespace corvella::ui
