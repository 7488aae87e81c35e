// A settings store in a scratch directory of its own.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "settings/settings_store.h"

namespace corvella::testing {

// Owns one temporary directory and the store on its settings.json, so tests never share saved
// settings.
class ScratchStore {
 public:
  ScratchStore() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvella-store-XXXXXX").string();
    // mkdtemp rewrites the six X characters in place, so the directory name is read from the same
    // buffer afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = pattern;
    store_ = std::make_unique<SettingsStore>(dir_ / "settings.json");
  }
  ~ScratchStore() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  ScratchStore(const ScratchStore&) = delete;
  ScratchStore& operator=(const ScratchStore&) = delete;

  // Handed out unlocked, whereas set and get hold the store's mutex for their one call.
  SettingsStore& store() { return *store_; }
  void set(const std::string& key, nlohmann::json value) {
    std::lock_guard lock(store_->mutex());
    store_->set(key, std::move(value));
  }
  std::optional<nlohmann::json> get(const std::string& key) {
    std::lock_guard lock(store_->mutex());
    return store_->get(key);
  }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<SettingsStore> store_;
};

}  // namespace corvella::testing
