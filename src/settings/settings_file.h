// Whole-file reads and the write-then-rename replacement of settings.json.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvella::settings_file {

// The file's bytes, or nothing when it cannot be opened or read to the end.
std::optional<std::string> read_all(const std::filesystem::path& path);

// Creates `dir` and its missing ancestors; failure is left for the write to discover.
void create_directories_quietly(const std::filesystem::path& dir);

// Writes `bytes` to `temp` (created or truncated) and renames it over `target`.
// True only when the whole write, the close and the rename all succeeded.
bool replace_via_temp(const std::filesystem::path& temp, const std::filesystem::path& target,
                      std::string_view bytes);

}  // namespace corvella::settings_file
