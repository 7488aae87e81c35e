#include "settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/unique_fd.h"

namespace corvella::settings_file {

namespace {

bool names_a_regular_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

ReadResult read_regular(const std::filesystem::path& path, std::size_t max_bytes) {
  ReadResult result;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    if (errno == ENOENT) return result;
    result.outcome = names_a_regular_file(path) ? ReadResult::Outcome::unreadable
                                           : ReadResult::Outcome::not_regular;
    return result;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    result.outcome = ReadResult::Outcome::unreadable;
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.outcome = ReadResult::Outcome::not_regular;
    return result;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    result.outcome = ReadResult::Outcome::too_large;
    return result;
  }
  // One byte more than allowed tells a file that grew since fstat from one that did not.
  std::string contents;
  char chunk[16384];
  for (;;) {
    const std::size_t room = max_bytes + 1 - contents.size();
    const ssize_t got = ::read(file.get(), chunk, room < sizeof chunk ? room : sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result.outcome = ReadResult::Outcome::unreadable;
      return result;
    }
    if (got == 0) break;
    contents.append(chunk, static_cast<std::size_t>(got));
    if (contents.size() > max_bytes) {
      result.outcome = ReadResult::Outcome::too_large;
      return result;
    }
  }
  result.outcome = ReadResult::Outcome::read;
  result.bytes = std::move(contents);
  return result;
}

void create_directories_quietly(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
}

}  // namespace corvella::settings_file
