// Reading the process environment, behind a function type tests can replace.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace corvella {

// The value of an environment variable, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// The real process environment.
std::optional<std::string> process_environment(const char* variable);

}  // namespace corvella
