#include "app/startup.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/cli.h"
#include "jitter/jitter_buffer.h"
#include "scratch_store.h"

namespace corvella {
namespace {

TEST(Startup, UsageGoesToStandardOutputWithTheParserStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{"--bogus"}, 2}, {{"file.f32"}, 2}};
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    const int status = run_program(c.args);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(kUsageText) + "\n");
    EXPECT_EQ(status, c.status);
  }
}

// The ring holds a target of at most 16004 samples (333.4 ms): a larger --jitter, or a larger
// --max in adaptive mode, is said on one line; --max does not count in fixed mode.
TEST(Startup, JitterTargetAboveTheRingIsSaid) {
  struct Case {
    double jitter_ms;
    double max_ms;
    std::optional<std::string> line;
  };
  const std::string used =
      " ms is more than the jitter buffer holds; using 333.4 ms (16004 samples)\n";
  const Case cases[] = {
      {0.0, 25.0, std::nullopt},
      {0.0, 333.4, std::nullopt},  // 16003 samples
      {0.0, 333.5, "--max 333.5" + used},
      {0.0, 1e300, "--max 1e+300" + used},
      {500.0, 25.0, "--jitter 500" + used},
      {20.0, 1000.0, std::nullopt},
      {-5.0, 1000.0, std::nullopt},  // fixed mode at the initial target
  };
  for (const Case& c : cases) {
    RunConfig config;
    config.jitter_ms = c.jitter_ms;
    config.max_ms = c.max_ms;
    EXPECT_EQ(jitter_ceiling_note(config), c.line) << c.jitter_ms << " " << c.max_ms;
  }
}

// Concealment is on unless settings.json says "conceal": false; any other value leaves it on.
TEST(Startup, JitterReaderConcealsUnlessSwitchedOffWithFalse) {
  const struct {
    std::optional<nlohmann::json> stored;
    ReaderMode mode;
  } cases[] = {{std::nullopt, ReaderMode::kConceal},
               {true, ReaderMode::kConceal},
               {false, ReaderMode::kFadeToSilence},
               {"false", ReaderMode::kConceal},
               {0, ReaderMode::kConceal}};
  for (const auto& c : cases) {
    testing::ScratchStore scratch;
    if (c.stored) scratch.set("conceal", *c.stored);
    EXPECT_EQ(jitter_reader_mode(scratch.store()), c.mode)
        << (c.stored ? c.stored->dump() : "-");
  }
}

TEST(Startup, OfflineModeEndsWithTheProcessingStatus) {
  ::testing::internal::CaptureStderr();
  const int status = run_program({"--headless", "--process", "/nonexistent/in.f32",
                                  "/nonexistent/out.wav"});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
}

TEST(StartupDeathTest, FatalErrorPrintsTheMessageAndExitsWith1WithoutADisplay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        fail_at_startup("Audio output failed: no device");
      },
      ::testing::ExitedWithCode(1), "^Audio output failed: no device\n$");
}

}  // namespace
}  // namespace corvella
