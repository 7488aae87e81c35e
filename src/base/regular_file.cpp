#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvella {

UniqueFd open_regular(const std::filesystem::path& path, int& error) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer, nor a device for its carrier; the
  // descriptor is refused below anyway unless it is a regular file, where the flag does nothing.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.valid()) {
    error = errno;
    return file;
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    error = errno;
    return UniqueFd();
  }
  if (!S_ISREG(info.st_mode)) {
    error = EINVAL;
    return UniqueFd();
  }
  error = 0;
  return file;
}

RegularRead read_regular(const UniqueFd& file, std::size_t max_bytes) {
  RegularRead result;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    result.outcome = RegularRead::Outcome::unreadable;
    return result;
  }
  if (!S_ISREG(info.st_mode)) {
    result.outcome = RegularRead::Outcome::not_regular;
    return result;
  }
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) {
    result.outcome = RegularRead::Outcome::too_large;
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
      result.outcome = RegularRead::Outcome::unreadable;
      return result;
    }
    if (got == 0) break;
    contents.append(chunk, static_cast<std::size_t>(got));
    if (contents.size() > max_bytes) {
      result.outcome = RegularRead::Outcome::too_large;
      return result;
    }
  }
  result.outcome = RegularRead::Outcome::read;
  result.bytes = std::move(contents);
  return result;
}

RegularRead read_regular(const std::filesystem::path& path, std::size_t max_bytes) {
  int error = 0;
  const UniqueFd file = open_regular(path, error);
  RegularRead result;
  if (!file.valid()) {
    if (error == ENOENT) return result;
    struct stat info {};
    const bool regular = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    result.outcome = regular ? RegularRead::Outcome::unreadable : RegularRead::Outcome::not_regular;
    return result;
  }
  return read_regular(file, max_bytes);
}

}  // namespace corvella
