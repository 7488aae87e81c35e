/*
 * Turns the argument list into a RunConfig, or into the exit status that goes with the usage text.
 * parse_command_line walks the arguments once with an ArgumentCursor; apply_argument handles one
 * option and takes its values from the same cursor, so a value is not read again as an option.
 * Numbers go through parse_number, which strips the sign and leaves the rest to special_value and
 * unsigned_decimal. A missing or unreadable value is not an error: the option falls back to a
 * default or keeps what was set before.
 */
#include "app/cli.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string_view>
#include <system_error>

namespace corvella {

const char* const kUsageText =
    "usage: corvella [--gain dB] [--jitter ms] [--max ms] [--buffer frames] [--measure] "
    "[--record file.f32] [--headless] [--process in.f32 out.wav]\n"
    "  --gain     voice volume in dB (default: the app's saved setting)\n"
    "  --jitter   fixed jitter buffer in ms (default: adaptive)\n"
    "  --max      ceiling for the adaptive jitter buffer in ms, default 25\n"
    "  --buffer   output buffer in frames, default 128 (falls back to the system default if "
    "refused)\n"
    "  --headless no window: log stats to stdout\n"
    "  --process  run a recording through the voice chain offline and write a WAV\n"
    "  --record   append the raw phone stream (Float32 mono 48 kHz) to a file\n"
    "  --measure  play a click every second and report click\u2192phone\u2192speaker latency";

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char to_lower_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// lower_word must already be lower case, since only text is folded.
bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (to_lower_ascii(text[i]) != lower_word[i]) return false;
  }
  return true;
}

std::optional<double> special_value(std::string_view word) {
  if (equals_ignoring_ascii_case(word, "inf") || equals_ignoring_ascii_case(word, "infinity")) {
    return std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

// Cuts the leading run of digits, possibly empty, off text and returns it. The result is a view
// into the caller's string, which must outlive it.
std::string_view take_digits(std::string_view& text) {
  std::size_t count = 0;
  while (count < text.size() && is_digit(text[count])) ++count;
  const std::string_view digits = text.substr(0, count);
  text.remove_prefix(count);
  return digits;
}

// The parts of an unsigned decimal literal: digits [. digits] [e [sign] digits].
struct DecimalParts {
  std::string_view integer;
  std::string_view fraction;
  bool negative_exponent = false;
  std::string_view exponent;
};

// Checks the whole text before any conversion: "1.5e-3" splits into "1", "5", a negative exponent
// and "3". Both ".5" and "5." pass, but "." has no digits and "1e" no exponent digits, so they are
// refused, as is anything left over at the end.
std::optional<DecimalParts> split_decimal(std::string_view text) {
  DecimalParts parts;
  parts.integer = take_digits(text);
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    parts.fraction = take_digits(text);
  }
  if (parts.integer.empty() && parts.fraction.empty()) return std::nullopt;
  if (!text.empty() && (text.front() == 'e' || text.front() == 'E')) {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      parts.negative_exponent = text.front() == '-';
      text.remove_prefix(1);
    }
    parts.exponent = take_digits(text);
    if (parts.exponent.empty()) return std::nullopt;
  }
  if (!text.empty()) return std::nullopt;
  return parts;
}

// Decimal exponent of the leading non-zero digit; only its sign matters, so the arithmetic
// saturates far beyond the double range instead of overflowing on absurd exponents.
long long leading_digit_exponent(const DecimalParts& parts) {
  constexpr long long kSaturation = 1LL << 40;
  long long exponent = 0;
  for (const char digit : parts.exponent) {
    // Clamping after each digit keeps the product below about 1.1e13, well inside long long.
    exponent = std::min(exponent * 10 + (digit - '0'), kSaturation);
  }
  if (parts.negative_exponent) exponent = -exponent;
  const auto first_nonzero = parts.integer.find_first_not_of('0');
  if (first_nonzero != std::string_view::npos) {
    // For "0012e400" the size is 4 and first_nonzero is 2, so the result is 400 + 2 - 1 = 401.
    return exponent + static_cast<long long>(parts.integer.size() - first_nonzero) - 1;
  }
  const auto in_fraction = parts.fraction.find_first_not_of('0');
  if (in_fraction == std::string_view::npos) return -kSaturation;  // zero never overflows
  // For "0.001e-400" two zeros follow the point, so the result is -400 - 2 - 1 = -403.
  return exponent - static_cast<long long>(in_fraction) - 1;
}

std::optional<double> unsigned_decimal(std::string_view text) {
  // The split comes first because from_chars by itself would also take a minus sign, so "--5"
  // would pass once parse_number had removed the first one.
  const std::optional<DecimalParts> parts = split_decimal(text);
  if (!parts) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    // Too large for a double becomes infinity and too small becomes zero, as in IEEE rounding.
    return leading_digit_exponent(*parts) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A double narrowed to float with IEEE round-to-nearest, also where a plain cast would be
// undefined: finite values beyond the float range.
float narrow_to_float(double value) {
  // The midpoint between FLT_MAX and 2^128. It rounds to infinity itself, as ties go to even; a
  // value between FLT_MAX and this point rounds back to FLT_MAX.
  constexpr double kHalfwayPastFloatMax = 0x1.ffffffp+127;
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (std::isfinite(value) && std::fabs(value) >= kHalfwayPastFloatMax) {
    return value > 0 ? kInfinity : -kInfinity;
  }
  if (std::isfinite(value) && std::fabs(value) > FLT_MAX) {
    return value > 0 ? FLT_MAX : -FLT_MAX;
  }
  return static_cast<float>(value);
}

// Frames clamped to the unsigned 32-bit range with the fraction dropped; NaN gives 0.
std::uint32_t saturate_to_frames(double value) {
  constexpr auto kMaxFrames = std::numeric_limits<std::uint32_t>::max();
  // Written as a negation because NaN > 0.0 is false, which sends NaN here and not to the
  // undefined cast below.
  if (!(value > 0.0)) return 0;
  if (value >= static_cast<double>(kMaxFrames)) return kMaxFrames;
  return static_cast<std::uint32_t>(value);
}

// Hands out the arguments in order, with one position for option names and their values. It keeps
// a reference and returns pointers into the vector, so args must outlive it and stay unchanged.
class ArgumentCursor {
 public:
  explicit ArgumentCursor(const std::vector<std::string>& args) : args_(args) {}

  const std::string* next() { return position_ < args_.size() ? &args_[position_++] : nullptr; }

  // The argument is used up even when it is not a number: in "--jitter --headless" the second word
  // is taken as the value and headless stays false.
  std::optional<double> next_number() {
    const std::string* value = next();
    return value ? parse_number(*value) : std::nullopt;
  }

 private:
  const std::vector<std::string>& args_;
  std::size_t position_ = 0;
};

enum class Handled { yes, help, unknown };

Handled apply_argument(const std::string& arg, ArgumentCursor& cursor, RunConfig& config) {
  if (arg == "--gain") {
    // Without a readable number gain_db is emptied, which also undoes an earlier --gain.
    const std::optional<double> gain = cursor.next_number();
    config.gain_db = gain ? std::optional<float>(narrow_to_float(*gain)) : std::nullopt;
  } else if (arg == "--jitter") {
    config.jitter_ms = cursor.next_number().value_or(0.0);
  } else if (arg == "--max") {
    // A bad value keeps the current ceiling here, whereas --jitter goes back to 0.0, the adaptive
    // mode.
    config.max_ms = cursor.next_number().value_or(config.max_ms);
  } else if (arg == "--buffer") {
    if (const auto frames = cursor.next_number())
      config.buffer_frames = saturate_to_frames(*frames);
  } else if (arg == "--record") {
    const std::string* path = cursor.next();
    config.record_path = path ? std::optional<std::string>(*path) : std::nullopt;
  } else if (arg == "--process") {
    const std::string* input = cursor.next();
    // The two paths are stored together or not at all: with one argument left, process_paths ends
    // up empty.
    const std::string* output = input ? cursor.next() : nullptr;
    config.process_paths = output ? std::optional(std::pair(*input, *output)) : std::nullopt;
  } else if (arg == "--measure") {
    config.measure = true;
  } else if (arg == "--headless") {
    config.headless = true;
  } else if (arg == "--help" || arg == "-h") {
    return Handled::help;
  } else {
    return Handled::unknown;
  }
  return Handled::yes;
}

}  // namespace

// The sign is applied last, to the finished magnitude, so it works for "-inf" as well and "-0"
// gives negative zero. One sign is allowed, and spaces are refused.
std::optional<double> parse_number(const std::string& text) {
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  std::optional<double> magnitude = special_value(rest);
  if (!magnitude) magnitude = unsigned_decimal(rest);
  if (!magnitude) return std::nullopt;
  return negative ? -*magnitude : *magnitude;
}

std::variant<RunConfig, ExitWithUsage> parse_command_line(const std::vector<std::string>& args) {
  RunConfig config;
  ArgumentCursor cursor(args);
  // The first help request or unknown word ends the walk: "--help --bogus" gives 0, "--bogus
  // --help" gives 2.
  while (const std::string* arg = cursor.next()) {
    switch (apply_argument(*arg, cursor, config)) {
      case Handled::yes:
        break;
      case Handled::help:
        return ExitWithUsage{0};
      case Handled::unknown:
        return ExitWithUsage{2};
    }
  }
  return config;
}

}  // namespace corvella
