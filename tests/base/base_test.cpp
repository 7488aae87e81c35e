/*
 * Runs the small helpers for descriptors, error texts, environment variables and numbers against
 * real pipes and the real process environment. The write test pairs write_all with a thread that
 * drains the pipe, then writes to a pipe that has no reader.
 */
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/environment.h"
#include "base/number_text.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "base/units.h"
#include "base/write_all.h"

namespace corvella {
namespace {

TEST(SystemErrorText, DescriptionThenNumber) {
  EXPECT_EQ(system_error_text(EADDRINUSE), "Address already in use (os error 98)");
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(UniqueFd, ClosesOnceAndReportsAFailedClose) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  {
    UniqueFd writer(ends[1]);
    UniqueFd moved = std::move(writer);
    // The move must leave the source empty, otherwise its destructor would close the same number a
    // second time.
    EXPECT_FALSE(writer.valid());
    EXPECT_EQ(moved.close(), 0);
    EXPECT_FALSE(moved.valid());
    EXPECT_EQ(moved.close(), 0);  // nothing left to close
  }
  EXPECT_EQ(::fcntl(ends[1], F_GETFD), -1) << "the write end is closed";
  // Wraps the number just closed, which gives EBADF only as long as nothing has opened a
  // descriptor in between.
  UniqueFd stale(ends[1]);
  EXPECT_EQ(stale.close(), EBADF);
}

TEST(WriteAll, WritesEverythingAcrossAFullPipeAndReportsAClosedReader) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  ::fcntl(writer.get(), F_SETPIPE_SZ, 4096);
  const std::string bytes(3 * 4096 + 17, 'x');
  std::string received;
  // The 12305 bytes do not fit a 4096-byte pipe, so write_all would block for good without a
  // concurrent reader.
  std::thread drain([&] {
    char chunk[1000];
    for (ssize_t got; (got = ::read(reader.get(), chunk, sizeof chunk)) > 0;) {
      received.append(chunk, static_cast<std::size_t>(got));
    }
  });
  EXPECT_TRUE(write_all(writer.get(), bytes));
  // Comes before join, because the reader's loop ends only when the last write end is closed.
  writer.reset();
  drain.join();
  EXPECT_EQ(received, bytes);

  int closed[2];
  ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
  ::close(closed[0]);
  UniqueFd orphan(closed[1]);
  // By default SIGPIPE would end the process before write could return EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(write_all(orphan.get(), std::string_view("lost")));
  EXPECT_EQ(errno, EPIPE);
}

TEST(ProcessEnvironment, UnsetAndEmptyDiffer) {
  ::setenv("CORVELLA_BASE_TEST_EMPTY", "", 1);
  ::unsetenv("CORVELLA_BASE_TEST_UNSET");
  EXPECT_EQ(process_environment("CORVELLA_BASE_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(process_environment("CORVELLA_BASE_TEST_UNSET"), std::nullopt);
}

TEST(ShortestText, ReadsBackToTheSameFloat) {
  EXPECT_EQ(shortest_text(6.0f), "6");
  EXPECT_EQ(shortest_text(-50.0f), "-50");
  // 0.6f is not exactly 0.6; the shortest digits that give back the same float are wanted.
  EXPECT_EQ(shortest_text(0.6f), "0.6");
}

TEST(LimitSample, PassesTheRangeClipsBeyondAndSilencesNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    float out;
  } cases[] = {
      {0.5f, 0.5f},   {-16.0f, -16.0f}, {16.0f, 16.0f},     {16.5f, 16.0f},
      {-1e30f, -16.0f}, {inf, 16.0f},   {-inf, -16.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(limit_sample(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvella
