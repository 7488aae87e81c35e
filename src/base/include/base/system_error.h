// The text of system errors, in the one form every line of ours uses.
#pragma once

#include <string>

namespace corvella {

// The system's description of `error_number` followed by " (os error N)",
// e.g. "Address already in use (os error 98)".
std::string system_error_text(int error_number);

}  // namespace corvella
