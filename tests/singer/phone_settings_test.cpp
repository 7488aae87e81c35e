// Per-phone keys, loading a phone's voice settings and storing an edited one.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "singer/phone_settings.h"
#include "singer/slots.h"
#include "scratch_store.h"

namespace corvella {
namespace {

// The six settings in their stored order, to compare whole records at once.
std::array<float, 6> fields(const VoiceSettingsValues& v) {
  return {v.volume, v.gate, v.level, v.gateOn, v.lowCut, v.reverb};
}

TEST(PhoneKeys, LowerCaseHexWithoutLeadingZeros) {
  struct Row {
    std::uint64_t id;
    const char* hex;
  };
  const std::vector<Row> rows = {{255, "ff"},
                                 {1, "1"},
                                 {0x1f3a, "1f3a"},
                                 {0x0123456789abcdefull, "123456789abcdef"},
                                 {std::numeric_limits<std::uint64_t>::max(), "ffffffffffffffff"}};
  for (const Row& row : rows) EXPECT_EQ(phone_hex(row.id), row.hex);
  EXPECT_EQ(setting_key(0x1f3a, "volume"), "dev.1f3a.volume");
  EXPECT_EQ(setting_key(0xABC, "gateOn"), "dev.abc.gateOn");
  EXPECT_EQ(nick_key(255), "nick.ff");
}

TEST(LoadVoiceSettings, DefaultsWhenNothingIsStored) {
  testing::ScratchStore scratch;
  std::lock_guard lock(scratch.store().mutex());
  EXPECT_EQ(fields(load_voice_settings(scratch.store(), 0xbeef)),
            (std::array{6.0f, -50.0f, 0.6f, 1.0f, 1.0f, 20.0f}));
}

TEST(LoadVoiceSettings, EveryJsonNumberReplacesItsDefaultAnythingElseKeepsIt) {
  testing::ScratchStore scratch;
  const std::uint64_t id = 0x1f3a;
  scratch.set(setting_key(id, "volume"), 3u);               // unsigned integer
  scratch.set(setting_key(id, "gate"), -62);                // signed integer
  scratch.set(setting_key(id, "level"), 0.25);              // floating
  scratch.set(setting_key(id, "gateOn"), "0");              // string: ignored
  scratch.set(setting_key(id, "lowCut"), false);            // boolean: ignored
  scratch.set(setting_key(id, "reverb"), nullptr);          // null: ignored
  scratch.set(setting_key(0x1f3b, "reverb"), 99);           // another phone's
  scratch.set("dev.1F3A.reverb", 98);                       // not our key's spelling
  std::lock_guard lock(scratch.store().mutex());
  EXPECT_EQ(fields(load_voice_settings(scratch.store(), id)),
            (std::array{3.0f, -62.0f, 0.25f, 1.0f, 1.0f, 20.0f}));
}

TEST(LoadVoiceSettings, NumbersBeyondTheFloatRangeKeepTheDefault) {
  testing::ScratchStore scratch;
  scratch.set(setting_key(7, "volume"), 1e300);
  scratch.set(setting_key(7, "gate"), -1e39);
  scratch.set(setting_key(7, "level"), 18446744073709551615ull);  // large but a float
  std::lock_guard lock(scratch.store().mutex());
  EXPECT_EQ(fields(load_voice_settings(scratch.store(), 7)),
            (std::array{6.0f, -50.0f, 1.0f, 1.0f, 1.0f, 20.0f}));
}

// A hand-edited file may hold any number: each setting is held within the range its control
// offers, so an extreme value can never reach the speakers; the stored text stays as written.
TEST(LoadVoiceSettings, StoredNumbersAreHeldWithinTheirControlsRanges) {
  const struct {
    const char* field;
    nlohmann::json stored;
    std::size_t index;
    float loaded;
  } cases[] = {
      {"volume", 1e30, 0, 36.0f},     {"volume", -400, 0, -12.0f},   {"volume", 35.5, 0, 35.5f},
      {"gate", 0, 1, -20.0f},         {"gate", -1e6, 1, -80.0f},     {"gate", -60, 1, -60.0f},
      {"level", 7, 2, 1.0f},          {"level", -0.5, 2, 0.0f},      {"level", 0.25, 2, 0.25f},
      {"gateOn", 1e9, 3, 1.0f},       {"gateOn", -3, 3, 0.0f},       {"lowCut", 42, 4, 1.0f},
      {"lowCut", -1e-3, 4, 0.0f},     {"reverb", 1e30, 5, 100.0f},   {"reverb", -5, 5, 0.0f},
      {"reverb", 3e38, 5, 100.0f},    {"reverb", 64, 5, 64.0f},
  };
  for (const auto& c : cases) {
    testing::ScratchStore scratch;
    scratch.set(setting_key(9, c.field), c.stored);
    std::lock_guard lock(scratch.store().mutex());
    EXPECT_EQ(fields(load_voice_settings(scratch.store(), 9))[c.index], c.loaded)
        << c.field << " " << c.stored.dump();
    EXPECT_EQ(scratch.store().get(setting_key(9, c.field)), c.stored) << c.field;
  }
}

TEST(StoreSetting, FiniteAsWidenedNumberOtherwiseNull) {
  testing::ScratchStore scratch;
  const std::uint64_t id = 0xff;
  {
    std::lock_guard lock(scratch.store().mutex());
    store_setting(scratch.store(), id, "level", 0.6f);
    store_setting(scratch.store(), id, "gate", -50.0f);
    store_setting(scratch.store(), id, "volume", std::numeric_limits<float>::quiet_NaN());
    store_setting(scratch.store(), id, "reverb", std::numeric_limits<float>::infinity());
    EXPECT_TRUE(scratch.store().dirty());
  }
  const auto level = scratch.get("dev.ff.level");
  ASSERT_TRUE(level && level->is_number_float());
  EXPECT_EQ(level->get<double>(), static_cast<double>(0.6f));  // 0.6000000238418579
  EXPECT_EQ(scratch.get("dev.ff.gate"), nlohmann::json(-50.0));
  EXPECT_EQ(scratch.get("dev.ff.volume"), nlohmann::json(nullptr));
  EXPECT_EQ(scratch.get("dev.ff.reverb"), nlohmann::json(nullptr));

  // The stored value replaces the earlier one and loads back as the same float.
  {
    std::lock_guard lock(scratch.store().mutex());
    store_setting(scratch.store(), id, "volume", -3.5f);
    // The reverb stored as null above is no number and loads as the default.
    EXPECT_EQ(fields(load_voice_settings(scratch.store(), id)),
              (std::array{-3.5f, -50.0f, 0.6f, 1.0f, 1.0f, 20.0f}));
  }
}

}  // namespace
}  // namespace corvella
