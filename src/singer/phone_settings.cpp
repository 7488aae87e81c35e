// Per-phone keys in the settings store and the voice settings kept under them.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "settings/settings_store.h"
#include "singer/phone_settings.h"
#include "singer/slots.h"

namespace corvella {

namespace {

struct SettingField {
  const char* name;
  float VoiceSettingsValues::*member;
  SettingRange range;
};

// Loaded in this order.
constexpr std::array<SettingField, 6> kSettingFields = {{
    {"volume", &VoiceSettingsValues::volume, kVolumeRange},
    {"gate", &VoiceSettingsValues::gate, kGateRange},
    {"level", &VoiceSettingsValues::level, kLevelRange},
    {"gateOn", &VoiceSettingsValues::gateOn, kSwitchRange},
    {"lowCut", &VoiceSettingsValues::lowCut, kSwitchRange},
    {"reverb", &VoiceSettingsValues::reverb, kReverbRange},
}};

// A stored JSON number as a 32-bit float, or nothing for anything else. A number beyond the
// float range (only a hand-edited file can hold one) would become infinite and poison the
// voice chain, so it is refused like a non-number.
std::optional<float> stored_float(const nlohmann::json& value) {
  float result = 0.0f;
  if (value.is_number_unsigned()) {
    result = static_cast<float>(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    result = static_cast<float>(value.get<std::int64_t>());
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) {
      return std::nullopt;
    }
    result = static_cast<float>(d);
  } else {
    return std::nullopt;
  }
  return result;
}

}  // namespace

std::string phone_hex(std::uint64_t phone_id) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(phone_id));
  return text;
}

std::string setting_key(std::uint64_t phone_id, std::string_view field) {
  std::string key = "dev." + phone_hex(phone_id) + ".";
  key += field;
  return key;
}

std::string nick_key(std::uint64_t phone_id) { return "nick." + phone_hex(phone_id); }

VoiceSettingsValues load_voice_settings(const SettingsStore& store, std::uint64_t phone_id) {
  VoiceSettingsValues values;
  for (const SettingField& field : kSettingFields) {
    const std::optional<nlohmann::json> stored = store.get(setting_key(phone_id, field.name));
    if (!stored) continue;
    if (const std::optional<float> number = stored_float(*stored)) {
      values.*field.member = std::clamp(*number, field.range.low, field.range.high);
    }
  }
  return values;
}

void store_setting(SettingsStore& store, std::uint64_t phone_id, std::string_view field,
                   float value) {
  nlohmann::json stored = nullptr;
  if (std::isfinite(value)) stored = static_cast<double>(value);
  store.set(setting_key(phone_id, field), std::move(stored));
}

}  // namespace corvella
