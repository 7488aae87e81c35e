// The command line and the run configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvella {

struct RunConfig {
  std::optional<float> gain_db;
  double jitter_ms = 0.0;
  double max_ms = 25.0;
  std::uint32_t buffer_frames = 128;
  bool measure = false;
  std::optional<std::string> record_path;
  bool headless = false;
  std::optional<std::pair<std::string, std::string>> process_paths;
};

// The usage text, nine lines, without a final line feed.
extern const char* const kUsageText;

// Parses args (program name excluded). Either a RunConfig, or the exit status to end with after
// printing the usage text (0 for a help request, 2 for an unrecognised argument).
struct ExitWithUsage {
  int status;
};
std::variant<RunConfig, ExitWithUsage> parse_command_line(const std::vector<std::string>& args);

// The strict decimal number grammar of option values.
std::optional<double> parse_number(const std::string& text);

}  // namespace corvella
