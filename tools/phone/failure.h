// How the phone simulator reports trouble: one line on standard error, "corvella-phone: " first.
#pragma once

#include <string>

namespace phone {

// Something the run needs is missing (a host, a file, a recorder): exit status 1.
[[noreturn]] void fail(const std::string& message);
// A command line it cannot use: the line points at --help, exit status 2.
[[noreturn]] void fail_usage(const std::string& message);
// Goes on after saying so.
void warn(const std::string& message);

}  // namespace phone
