// Scratch directories, file helpers and a hand-driven monotonic clock for the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "settings/settings_store.h"

namespace corvella::testing {

// Owns one directory for as long as it lives. mkdtemp fills in the X's of the pattern in place and
// creates the directory, so scratch paths do not collide between tests or processes. Copying is
// deleted because two owners would remove the same tree.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvella-settings-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A missing path or a directory gives nullopt and an empty file gives an empty string, so tests
// can tell them apart.
inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  if (!std::filesystem::is_regular_file(path)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A monotonic clock that moves only when the test says so.
class ManualClock {
 public:
  SettingsStore::Clock source() const {
    // The lambda holds its own shared_ptr to the time, so later advance and rewind calls reach a
    // store already built with it.
    return [now = now_] { return *now; };
  }
  void advance(std::chrono::nanoseconds step) { *now_ += step; }
  void rewind(std::chrono::nanoseconds step) { *now_ -= step; }

 private:
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
};

}  // namespace corvella::testing
