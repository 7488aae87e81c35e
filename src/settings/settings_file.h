// Bounded whole-file reads of settings.json and the directory it goes in.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace corvella::settings_file {

// A settings file is a few kilobytes; anything beyond this is not one.
constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

struct ReadResult {
  enum class Outcome {
    missing,      // nothing at the path
    not_regular,  // a FIFO, a device, a directory: never opened for reading
    unreadable,   // a regular file that could not be opened or read
    too_large,    // a regular file of more than kMaxBytes
    read,         // `bytes` holds the whole file
  };
  Outcome outcome = Outcome::missing;
  std::string bytes;
};

// Reads a regular file of at most `max_bytes` without ever blocking on what is not one.
ReadResult read_regular(const std::filesystem::path& path, std::size_t max_bytes = kMaxBytes);

// Creates `dir` and its missing ancestors; failure is left for the write to discover.
void create_directories_quietly(const std::filesystem::path& dir);

}  // namespace corvella::settings_file
