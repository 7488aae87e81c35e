/*
 * Creates directories through the error_code overload, so a file-system error is dropped, not
 * thrown.
 */
#include "settings_file.h"

#include <system_error>

namespace corvella::settings_file {

void create_directories_quietly(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
}

}  // namespace corvella::settings_file
