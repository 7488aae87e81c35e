// Any bytes as settings.json, through the store's public load path: the store never fails on
// them, a phone's voice settings come out as floats, and what it saves reads back the same.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "fuzz_support.h"
#include "settings/settings_store.h"
#include "singer/phone_settings.h"

using namespace corvella;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = fuzz::scratch_directory() / "settings.json";
  // Each unreadable input leaves a kept copy, and the store keeps only so many before it stops
  // saving over the file: every input starts from a directory without them.
  for (const auto& entry : std::filesystem::directory_iterator(fuzz::scratch_directory())) {
    if (entry.path().filename().string().starts_with("settings.json.bad")) {
      std::filesystem::remove(entry.path());
    }
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  SettingsStore loaded(path);
  std::string written;
  {
    std::lock_guard lock(loaded.mutex());
    for (const std::uint64_t phone : {std::uint64_t{1}, std::uint64_t{0xff}, ~std::uint64_t{0}}) {
      load_voice_settings(loaded, phone);
      (void)loaded.get(nick_key(phone));
    }
    (void)loaded.get("overlay");
    loaded.set("overlay", true);
    loaded.save(true);
    written = loaded.serialise();
  }
  SettingsStore reloaded(path);
  std::lock_guard lock(reloaded.mutex());
  fuzz::require(reloaded.serialise() == written, "a saved store reads back the same");
  return 0;
}
