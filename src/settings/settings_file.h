// The settings file's size limit and the directory it goes in.
#pragma once

#include <cstddef>
#include <filesystem>

namespace corvella::settings_file {

// A settings file is a few kilobytes; anything beyond this is not one. The store never writes
// a file it would refuse to read back.
constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

// Creates `dir` and its missing ancestors; failure is left for the write to discover.
void create_directories_quietly(const std::filesystem::path& dir);

}  // namespace corvella::settings_file
