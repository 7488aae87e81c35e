// The process-wide per-phone settings store, mirrored into settings.json.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/environment.h"

namespace corvella {

class SettingsStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The process-wide store, created and loaded from the default location on first use.
  static SettingsStore& instance();

  // Where settings.json lives: XDG_CONFIG_HOME, else HOME/.config, else ".", then corvella/.
  static std::filesystem::path default_path(const EnvLookup& env);

  // For tests: a store at `path` with an injectable monotonic clock.
  explicit SettingsStore(std::filesystem::path path, Clock clock = {});

  // The store's one lock; hold it around every call below.
  std::mutex& mutex() { return mutex_; }

  std::optional<nlohmann::json> get(const std::string& key) const;
  void set(const std::string& key, nlohmann::json value);
  // Removes the key; dirty when there was one.
  void erase(const std::string& key);
  // A switch that is on unless its stored value is exactly the boolean false: a missing key,
  // or a value of another type, leaves it on.
  bool switch_is_on(const std::string& key) const;
  // Writes settings.json when dirty and (force, or a second has passed since the last attempt).
  void save(bool force);

  bool dirty() const { return dirty_; }
  const std::filesystem::path& path() const { return path_; }
  // The written form of the current map.
  std::string serialise() const;

 private:
  nlohmann::json load();
  // Before the first save over a file that could not be used, moves it to the first free name
  // of settings.json.bad, settings.json.bad.2, ... and says so. False when it is still in the
  // way (the save must not go on).
  bool keep_unread_file();

  std::filesystem::path path_;
  std::filesystem::path temp_path_;  // settings.tmp beside settings.json
  Clock clock_;
  std::chrono::steady_clock::time_point last_save_;
  // Set while loading, so declared before entries_: the file on disk holds what we could not
  // read.
  bool keep_before_save_ = false;
  nlohmann::json entries_;  // always an object; std::map keeps byte order of keys
  bool dirty_ = false;
  bool said_copies_full_ = false;
  bool said_too_large_ = false;
  mutable std::mutex mutex_;
};

}  // namespace corvella
