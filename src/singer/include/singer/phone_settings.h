// A phone's saved settings in the settings store: the keys, and reading and writing them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dsp/voice_chain.h"

namespace corvella {

class SettingsStore;

// Phone id in keys: lower-case hex without leading zeros (255 → "ff").
std::string phone_hex(std::uint64_t phone_id);
// "dev.<hex>.<field>"
std::string setting_key(std::uint64_t phone_id, std::string_view field);
// "nick.<hex>"
std::string nick_key(std::uint64_t phone_id);

// The values each setting's control offers (the window's sliders and checkboxes).
struct SettingRange {
  float low;
  float high;
};
inline constexpr SettingRange kVolumeRange{-12.0f, 36.0f};  // dB
inline constexpr SettingRange kGateRange{-80.0f, -20.0f};   // dB
inline constexpr SettingRange kLevelRange{0.0f, 1.0f};
inline constexpr SettingRange kSwitchRange{0.0f, 1.0f};    // gateOn, lowCut
inline constexpr SettingRange kReverbRange{0.0f, 100.0f};  // percent

// A newly slotted phone's settings: the defaults, replaced by every stored JSON number, each
// held within its control's range (a hand-edited file may hold anything). The stored values
// themselves stay as they are. The caller holds the store's lock.
VoiceSettingsValues load_voice_settings(const SettingsStore& store, std::uint64_t phone_id);

// Sets "dev.<hex>.<field>" to the value as a JSON number, or null when not finite.
// The caller holds the store's lock.
void store_setting(SettingsStore& store, std::uint64_t phone_id, std::string_view field,
                   float value);

}  // namespace corvella
