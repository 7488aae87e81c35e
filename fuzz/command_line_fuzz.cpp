// Any argument list (the input split at NUL bytes) through the command-line parser: it either
// gives a run configuration or asks for the usage text, with no undefined behaviour on the way
// (out-of-range float conversions included). Also: the number grammar reads back exactly any
// finite double written in its shortest form.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "app/cli.h"
#include "fuzz_support.h"

using namespace corvella;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  const auto parsed = parse_command_line(args);
  if (const auto* exit = std::get_if<ExitWithUsage>(&parsed)) {
    fuzz::require(exit->status == 0 || exit->status == 2, "usage exits with 0 or 2");
  }

  double value = 0.0;
  if (size >= sizeof value) {
    std::memcpy(&value, data, sizeof value);
    if (std::isfinite(value)) {
      char text[64];
      const auto written = std::to_chars(text, text + sizeof text, value);
      const auto read = parse_number(std::string(text, written.ptr));
      fuzz::require(read && *read == value, "a finite double reads back exactly");
    }
  }
  return 0;
}
