// Command line of the phone simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/units.h"

namespace phone {

enum class SourceKind { tone, silence, file, standard_input, loopback_monitor };

struct Options {
  std::string host = "127.0.0.1";
  std::string port = std::to_string(corvella::kStreamPort);
  std::vector<std::uint64_t> phone_ids;  // filled with 1..phones when no --id is given
  unsigned phones = 1;

  SourceKind source = SourceKind::tone;
  double tone_hz = 1000.0;
  double level_dbfs = -20.0;
  std::string path;         // --file, or the monitor source of --loopback-monitor
  unsigned channels = 1;    // of --stdin and --loopback-monitor input
  bool loop_file = false;

  std::optional<double> duration_s;
  std::uint32_t packet_samples = 480;
  std::uint32_t start_index = 0;
  std::uint32_t header_rate = corvella::kStreamRate;
  double jitter_ms = 0.0;
  double loss_percent = 0.0;
  double reorder_percent = 0.0;
  bool header_only = false;
  bool flood = false;
  std::optional<std::uint64_t> packet_count;
  std::uint32_t seed = 1;
  bool quiet = false;
};

// Parses argv (program name excluded). Prints help or an error and exits when asked to.
Options parse_options(const std::vector<std::string>& args);

}  // namespace phone
