#include "settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/unique_fd.h"
#include "base/write_all.h"

namespace corvella::settings_file {

std::optional<std::string> read_all(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string contents;
  char chunk[16384];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return contents;
    contents.append(chunk, static_cast<std::size_t>(got));
  }
}

void create_directories_quietly(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
}

bool replace_via_temp(const std::filesystem::path& temp, const std::filesystem::path& target,
                      std::string_view bytes) {
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return false;
  const bool written = write_all(file.get(), bytes);
  if (file.close() != 0 || !written) return false;
  return std::rename(temp.c_str(), target.c_str()) == 0;
}

}  // namespace corvella::settings_file
