// Bounded whole-file reads that never block on what is not a regular file: a FIFO, a device or
// a directory at a path we read is refused, not waited on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/unique_fd.h"

namespace corvella {

struct RegularRead {
  enum class Outcome {
    missing,      // nothing at the path
    not_regular,  // a FIFO, a device, a directory: never read
    unreadable,   // a regular file that could not be opened or read
    too_large,    // a regular file of more than the limit
    read,         // `bytes` holds the whole file
  };
  Outcome outcome = Outcome::missing;
  std::string bytes;
};

// Opens `path` for reading without waiting for a FIFO's writer or a device; the descriptor is
// valid only when the path names a regular file. `error` gets why not (errno, or ENOENT/EINVAL
// for missing and not regular ones).
UniqueFd open_regular(const std::filesystem::path& path, int& error);

// Reads the regular file open on `file` whole, at most `max_bytes` (/proc files that report a
// size of zero are read to their end too).
RegularRead read_regular(const UniqueFd& file, std::size_t max_bytes);

// open_regular, then read_regular.
RegularRead read_regular(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace corvella
