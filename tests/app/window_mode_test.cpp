/*
 * Checks what happens to the process around a window's life: which display variables remain after
 * the preparation, and which settings are on disk after shutdown. The first test puts each
 * combination of variables into the real environment, runs the preparation, reads the result back
 * and finally restores what it found. The second changes a setting in a store backed by a
 * temporary file, shuts down with null part pointers and looks for the change in the file itself.
 */
#include "app/window_mode.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "settings/settings_store.h"

namespace corvella {
namespace {

void set_or_unset(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Copies the value, since a later setenv or unsetenv may invalidate the pointer getenv returns;
// nullopt means unset, which differs from set but empty.
std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(WindowEnvironment, DisplayRemovesWaylandDisplay) {
  const auto saved_display = get("DISPLAY");
  const auto saved_wayland = get("WAYLAND_DISPLAY");
  struct Case {
    std::optional<std::string> display;
    std::optional<std::string> wayland_before;
    std::optional<std::string> wayland_after;
  };
  const Case cases[] = {
      {":1", "wayland-0", std::nullopt},
      {"", "wayland-0", std::nullopt},  // set but empty still counts
      {std::nullopt, "wayland-0", "wayland-0"},
      {":1", std::nullopt, std::nullopt},
  };
  // The checks in the loop do not end the test on failure, so the restoring after it is still
  // reached.
  for (const Case& c : cases) {
    set_or_unset("DISPLAY", c.display);
    set_or_unset("WAYLAND_DISPLAY", c.wayland_before);
    prepare_window_environment();
    EXPECT_EQ(get("WAYLAND_DISPLAY"), c.wayland_after);
    EXPECT_EQ(get("DISPLAY"), c.display);
  }
  set_or_unset("DISPLAY", saved_display);
  set_or_unset("WAYLAND_DISPLAY", saved_wayland);
}

TEST(Shutdown, FlushesPendingSettingsAtOnce) {
  // The process id keeps concurrent runs out of each other's files.
  const auto directory = std::filesystem::temp_directory_path() /
                         ("corvella-shutdown-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  SettingsStore store(directory / "corvella" / "settings.json");
  {
    std::lock_guard lock(store.mutex());
    store.set("nick.ab", "Alto");
  }
  // Well within the one-second save throttle: only the forced save writes.
  shut_down(store, LiveParts{.output = nullptr,
                             .microphones = nullptr,
                             .instance_name = "Studio",
                             .advertisement = nullptr});
  std::ifstream file(directory / "corvella" / "settings.json");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("\"nick.ab\": \"Alto\""), std::string::npos) << text.str();
  {
    std::lock_guard lock(store.mutex());
    EXPECT_FALSE(store.dirty());
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace corvella
