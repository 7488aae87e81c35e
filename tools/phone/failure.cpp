/*
 * Writes each message to error output under the program's name and, for the two failures, ends the
 * process.
 */
#include "failure.h"

#include <cstdlib>

#include "base/console.h"

namespace phone {

void warn(const std::string& message) { corvella::print_err("corvella-phone: " + message + "\n"); }

void fail(const std::string& message) {
  warn(message);
  std::exit(1);
}

void fail_usage(const std::string& message) {
  warn(message + " (try --help)");
  std::exit(2);
}

}  // namespace phone
