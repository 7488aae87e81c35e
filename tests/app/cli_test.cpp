// The argument list to RunConfig, the strict number grammar and the usage text.
#include "app/cli.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvella {
namespace {

using Args = std::vector<std::string>;
// What the parser is expected to give for the infinity words and for decimals too large for a
// double, such as 1e400.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The float infinity, expected for a --gain that fits a double but not a float, such as 1e300
// narrowed past FLT_MAX (about 3.4e38).
constexpr float kInfF = std::numeric_limits<float>::infinity();

// The arguments as one line for failure messages. Each is quoted, so an empty argument or a
// trailing space shows: "--help " becomes [ '--help ' ], and no arguments give [ ].
std::string describe(const Args& args) {
  std::string text = "[";
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text + " ]";
}

// The config for arguments that must parse. If they end in usage instead, the failure is recorded
// and a default config is returned, so the caller's comparison still runs and the rest of its
// table is still tried.
RunConfig parsed(const Args& args) {
  auto result = parse_command_line(args);
  if (!std::holds_alternative<RunConfig>(result)) {
    ADD_FAILURE() << describe(args) << " ended with usage";
    return {};
  }
  // Reached only when the variant holds a RunConfig; std::get would throw otherwise.
  return std::get<RunConfig>(result);
}

// Compares floats so that NaN matches NaN and the sign of zero and infinity counts.
bool same_value(double a, double b) {
  // NaN compares unequal even to itself, so it is settled before the == below.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // 0.0 == -0.0 is true, hence the sign bits: without them "-0" read as plain zero would pass.
  return a == b && std::signbit(a) == std::signbit(b);
}

// Compares field by field, with the arguments attached to each failure through the trace. A field
// added to RunConfig needs its own line here, or the table of cases will not notice when it is
// wrong.
void expect_same_config(const RunConfig& actual, const RunConfig& expected, const Args& args) {
  SCOPED_TRACE(describe(args));
  // Presence first: a gain on one side only fails here, and the values are read only when both
  // exist.
  EXPECT_EQ(actual.gain_db.has_value(), expected.gain_db.has_value());
  if (actual.gain_db && expected.gain_db) {
    // Both gains are floats widened to double, which is exact, so 0.1f matches 0.1f bit for bit
    // and needs no tolerance.
    EXPECT_TRUE(same_value(*actual.gain_db, *expected.gain_db))
        << *actual.gain_db << " vs " << *expected.gain_db;
  }
  EXPECT_TRUE(same_value(actual.jitter_ms, expected.jitter_ms)) << actual.jitter_ms;
  EXPECT_TRUE(same_value(actual.max_ms, expected.max_ms)) << actual.max_ms;
  EXPECT_EQ(actual.buffer_frames, expected.buffer_frames);
  EXPECT_EQ(actual.measure, expected.measure);
  // Compares optionals, so an empty path (--record "") differs from no path at all.
  EXPECT_EQ(actual.record_path, expected.record_path);
  EXPECT_EQ(actual.headless, expected.headless);
  EXPECT_EQ(actual.process_paths, expected.process_paths);
}

// One row: the arguments and how the resulting config differs from the defaults. `expect` is a
// plain function pointer, so its lambda cannot capture; an empty body means that the defaults are
// expected.
struct ParseCase {
  Args args;
  void (*expect)(RunConfig& config);  // turns the defaults into the expected record
};

// Spells the defaults out as literals. The table in the next test starts from a default RunConfig
// on both sides, so a changed default would go unnoticed there.
TEST(CommandLine, NoArgumentsGiveTheDefaults) {
  const RunConfig config = parsed({});
  // Absent, not 0 dB: without the option the saved setting applies, as the usage text says.
  EXPECT_FALSE(config.gain_db.has_value());
  EXPECT_EQ(config.jitter_ms, 0.0);
  EXPECT_EQ(config.max_ms, 25.0);
  EXPECT_EQ(config.buffer_frames, 128u);
  EXPECT_FALSE(config.measure);
  EXPECT_FALSE(config.record_path.has_value());
  EXPECT_FALSE(config.headless);
  EXPECT_FALSE(config.process_paths.has_value());
}

// An option takes the arguments after it by position, whatever they look like: in "--gain
// --headless" the second word is a malformed gain, so headless stays false, and "--gain --help"
// does not end in usage. When an option is repeated, the later one is applied on top of the
// earlier.
TEST(CommandLine, EveryOptionAndItsMissingOrMalformedValue) {
  // The --buffer rows near the limit need the full precision of a double: 4294967294.99 is cut to
  // 4294967294, while as a float it would round to 4294967296 and then be clamped to 4294967295.
  const std::vector<ParseCase> cases = {
      // --gain: the number narrowed to float; a missing or malformed value removes it.
      {{"--gain", "3"}, [](RunConfig& c) { c.gain_db = 3.0f; }},
      {{"--gain", "0.1"}, [](RunConfig& c) { c.gain_db = 0.1f; }},
      {{"--gain", "-12.5"}, [](RunConfig& c) { c.gain_db = -12.5f; }},
      {{"--gain", "1e300"}, [](RunConfig& c) { c.gain_db = kInfF; }},
      {{"--gain", "-1e39"}, [](RunConfig& c) { c.gain_db = -kInfF; }},
      {{"--gain", "3.4028235e38"}, [](RunConfig& c) { c.gain_db = FLT_MAX; }},
      {{"--gain", "nan"}, [](RunConfig& c) { c.gain_db = std::nanf(""); }},
      {{"--gain", "3", "--gain", "loud"}, [](RunConfig&) {}},
      {{"--gain", "3", "--gain"}, [](RunConfig&) {}},
      {{"--gain", "--headless"}, [](RunConfig&) {}},
      {{"--gain", "--help"}, [](RunConfig&) {}},
      {{"--gain", "1", "--gain", "2"}, [](RunConfig& c) { c.gain_db = 2.0f; }},
      // --jitter: a missing or malformed value means adaptive (0).
      {{"--jitter", "5"}, [](RunConfig& c) { c.jitter_ms = 5.0; }},
      {{"--jitter", "0.01"}, [](RunConfig& c) { c.jitter_ms = 0.01; }},
      {{"--jitter", "-3"}, [](RunConfig& c) { c.jitter_ms = -3.0; }},
      {{"--jitter", "5", "--jitter"}, [](RunConfig&) {}},
      {{"--jitter", "5", "--jitter", "5ms"}, [](RunConfig&) {}},
      {{"--jitter", "NaN"}, [](RunConfig& c) { c.jitter_ms = std::nan(""); }},
      // --max: a missing or malformed value leaves it as it was.
      {{"--max", "40"}, [](RunConfig& c) { c.max_ms = 40.0; }},
      {{"--max", "high"}, [](RunConfig&) {}},
      {{"--max", "10", "--max", "high"}, [](RunConfig& c) { c.max_ms = 10.0; }},
      {{"--max", "10", "--max"}, [](RunConfig& c) { c.max_ms = 10.0; }},
      {{"--max", "-inf"}, [](RunConfig& c) { c.max_ms = -kInf; }},
      // --buffer: clamped to 0 .. 2^32-1, fraction dropped, NaN is 0; malformed leaves it.
      {{"--buffer", "256"}, [](RunConfig& c) { c.buffer_frames = 256; }},
      {{"--buffer", "-5"}, [](RunConfig& c) { c.buffer_frames = 0; }},
      {{"--buffer", "1e12"}, [](RunConfig& c) { c.buffer_frames = 4294967295u; }},
      {{"--buffer", "96.9"}, [](RunConfig& c) { c.buffer_frames = 96; }},
      {{"--buffer", "nan"}, [](RunConfig& c) { c.buffer_frames = 0; }},
      {{"--buffer", "-0.5"}, [](RunConfig& c) { c.buffer_frames = 0; }},
      {{"--buffer", "inf"}, [](RunConfig& c) { c.buffer_frames = 4294967295u; }},
      {{"--buffer", "-Infinity"}, [](RunConfig& c) { c.buffer_frames = 0; }},
      {{"--buffer", "4294967294.99"}, [](RunConfig& c) { c.buffer_frames = 4294967294u; }},
      {{"--buffer", "4294967296"}, [](RunConfig& c) { c.buffer_frames = 4294967295u; }},
      {{"--buffer", "64", "--buffer", "0x40"}, [](RunConfig& c) { c.buffer_frames = 64; }},
      {{"--buffer"}, [](RunConfig&) {}},
      // --record: the text as given, whatever it looks like; missing removes it.
      {{"--record", "take 1.f32"}, [](RunConfig& c) { c.record_path = "take 1.f32"; }},
      {{"--record", "--headless"}, [](RunConfig& c) { c.record_path = "--headless"; }},
      {{"--record", ""}, [](RunConfig& c) { c.record_path = ""; }},
      {{"--record", "caf\xE9.f32"}, [](RunConfig& c) { c.record_path = "caf\xE9.f32"; }},
      {{"--record", "a.f32", "--record"}, [](RunConfig&) {}},
      // --process: two texts; with either missing it is absent.
      {{"--process", "in.f32", "out.wav"},
       [](RunConfig& c) {
         // The order is kept: the first text is the recording to read, the second the WAV to
         // write.
         c.process_paths = std::pair<std::string, std::string>("in.f32", "out.wav");
       }},
      {{"--process", "in.f32"}, [](RunConfig&) {}},
      {{"--process"}, [](RunConfig&) {}},
      {{"--process", "--measure", "-h"},
       [](RunConfig& c) {
         // Both words after --process are paths even when spelled like options, so measure stays
         // false and -h does not ask for help.
         c.process_paths = std::pair<std::string, std::string>("--measure", "-h");
       }},
      {{"--process", "a", "b", "--process", "c"}, [](RunConfig&) {}},
      {{"--headless", "--process", "a", "b"},
       [](RunConfig& c) {
         // A flag given before --process is kept, and exactly two texts are taken after it.
         c.headless = true;
         c.process_paths = std::pair<std::string, std::string>("a", "b");
       }},
      // Flags, repeated flags, and everything together.
      {{"--measure"}, [](RunConfig& c) { c.measure = true; }},
      {{"--headless", "--headless"}, [](RunConfig& c) { c.headless = true; }},
      {{"--headless", "--measure", "--record", "r.f32", "--buffer", "64", "--max", "30", "--jitter",
        "2.5", "--gain", "+6"},
       [](RunConfig& c) {
         // Each option with a value takes exactly one argument, so the option behind it is still
         // recognised; the row fails if one takes too many or too few.
         c.headless = true;
         c.measure = true;
         c.record_path = "r.f32";
         c.buffer_frames = 64;
         c.max_ms = 30.0;
         c.jitter_ms = 2.5;
         // A leading plus is part of the number grammar, so "+6" is 6.
         c.gain_db = 6.0f;
       }},
  };
  for (const ParseCase& c : cases) {
    // Fresh defaults for each row, so that nothing set by one row leaks into the next.
    RunConfig expected;
    c.expect(expected);
    expect_same_config(parsed(c.args), expected, c.args);
  }
}

// The first argument that decides the outcome wins: "--help --bogus" gives 0 and "--bogus --help"
// gives 2. Options match as whole words, so other case, abbreviations, joined flags and "--gain=3"
// are unknown. In "--gain 3 6" the 6 is left over and unknown too.
TEST(CommandLine, HelpEndsWithZeroAndAnythingUnknownWithTwo) {
  // The row with an embedded NUL gives its length explicitly; built from the bare literal it would
  // stop at the NUL, become "--help" and give 0.
  const std::vector<std::pair<Args, int>> cases = {
      {{"-h"}, 0},
      {{"--help"}, 0},
      {{"--headless", "--gain", "3", "--help"}, 0},
      {{"--help", "--bogus"}, 0},
      {{"--bogus", "--help"}, 2},
      {{"-x"}, 2},
      {{"-H"}, 2},
      {{"-hm"}, 2},
      {{"--HELP"}, 2},
      {{"--Headless"}, 2},
      {{"--head"}, 2},
      {{"--gain=3"}, 2},
      {{"take.f32"}, 2},
      {{"--gain", "3", "6"}, 2},
      {{""}, 2},
      {{"-"}, 2},
      {{"--"}, 2},
      {{" --help"}, 2},
      {{"--help "}, 2},
      {{std::string("--help\0", 7)}, 2},
      {{"\xFF\xFE"}, 2},
  };
  for (const auto& [args, status] : cases) {
    const auto result = parse_command_line(args);
    // Fatal, because std::get on the next line would throw on a RunConfig.
    ASSERT_TRUE(std::holds_alternative<ExitWithUsage>(result)) << describe(args);
    EXPECT_EQ(std::get<ExitWithUsage>(result).status, status) << describe(args);
  }
}

TEST(NumberGrammar, AcceptsDecimalsAndTheWords) {
  // An exponent cannot be judged on its own. The row ending in e340 is 10^-41 times 10^340, or
  // 1e299, which fits although 1e340 does not; the row ending in e-350 likewise comes to 1e-309.
  // Values too small for a double become zero with their sign kept, and 1e-310 must survive as a
  // subnormal.
  const std::vector<std::pair<std::string, double>> cases = {
      {"0", 0.0},
      {"-0", -0.0},
      {"+1", 1.0},
      {"007", 7.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1.5e3", 1500.0},
      {"1E-3", 0.001},
      {"2e+2", 200.0},
      {"0.1000000000000000055511151231257827", 0.1},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-310", 1e-310},
      {"0e99999999999999999999999", 0.0},
      {"0.00000000000000000000000000000000000000001e340", 1e299},
      {"100000000000000000000000000000000000000000e-350", 1e-309},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"+INF", kInf},
      {"iNfInItY", kInf},
      {"nan", std::nan("")},
      {"-NaN", std::nan("")},
  };
  for (const auto& [text, value] : cases) {
    const std::optional<double> number = parse_number(text);
    // Fatal, because the next check dereferences the optional.
    ASSERT_TRUE(number.has_value()) << "'" << text << "'";
    EXPECT_TRUE(same_value(*number, value)) << "'" << text << "' gave " << *number;
  }
}

// The whole text must be a number, with nothing before or after it. Several rows are forms that
// strtod takes, such as leading white space, hexadecimal and "nan(1)", so it could not stand in
// for the parser by itself.
TEST(NumberGrammar, RejectsEverythingElse) {
  // The last row gives its length so that the NUL stays in the text; without it the row would be
  // "1", which is valid.
  const std::vector<std::string> cases = {
      "",          " 1",
      "1 ",        "\t1",
      "1\n",       "0x10",
      "0X1p3",     "1,000",
      "1_000",     "1e",
      "1e+",       "1E-",
      ".",         "-",
      "+",         "-.",
      ".e1",       "e5",
      "1.2.3",     "1..2",
      "1e5.0",     "1e2e3",
      "1d5",       "1.5f",
      "++1",       "+-1",
      "--1",       "--gain=3",
      "in",        "infinit",
      "infinityy", "+nan+",
      "nan(1)",    "nanq",
      "inf ",      " nan",
      "\xD9\xA1",  "\xEF\xBC\x91",
      "\xFF",      std::string("1\0", 2),
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(parse_number(text).has_value()) << "'" << text << "'";
  }
}

TEST(UsageText, IsTheNineLinesByteForByte) {
  // Adjacent literals join with nothing between them, so a line ends only at \n. There is none
  // after the last line: the startup test expects run_program to print this text plus one newline.
  const std::string expected =
      "usage: corvella [--gain dB] [--jitter ms] [--max ms] [--buffer frames] [--measure] "
      "[--record "
      "file.f32] [--headless] [--process in.f32 out.wav]\n"
      "  --gain     voice volume in dB (default: the app's saved setting)\n"
      "  --jitter   fixed jitter buffer in ms (default: adaptive)\n"
      "  --max      ceiling for the adaptive jitter buffer in ms, default 25\n"
      "  --buffer   output buffer in frames, default 128 (falls back to the system default if "
      "refused)\n"
      "  --headless no window: log stats to stdout\n"
      "  --process  run a recording through the voice chain offline and write a WAV\n"
      "  --record   append the raw phone stream (Float32 mono 48 kHz) to a file\n"
      "  --measure  play a click every second and report click\xE2\x86\x92phone\xE2\x86\x92speaker "
      "latency";
  EXPECT_EQ(std::string(kUsageText), expected);
}

}  // namespace
}  // namespace corvella
