#include "app/startup.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/cli.h"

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
