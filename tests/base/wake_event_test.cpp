// The wake-up the printing thread, the audio threads and the discovery responder wait on.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "base/wake_event.h"

namespace corvella {
namespace {

bool raised(const WakeEvent& event) {
  pollfd check{event.fd(), POLLIN, 0};
  return ::poll(&check, 1, 0) == 1 && (check.revents & POLLIN) != 0;
}

TEST(WakeEvent, IsNonBlockingAndNotInheritedByChildren) {
  WakeEvent event;
  ASSERT_TRUE(event.valid());
  EXPECT_EQ(event.error(), 0);
  EXPECT_NE(::fcntl(event.fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(event.fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_FALSE(raised(event));
}

TEST(WakeEvent, RaisingsBeforeTheWaiterLooksMergeIntoOneWakeUp) {
  WakeEvent event;
  ASSERT_TRUE(event.valid());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    event.raise();
    event.raise();
    event.raise();
    EXPECT_TRUE(raised(event));
    EXPECT_TRUE(event.wait(0));
    EXPECT_FALSE(raised(event));
    EXPECT_FALSE(event.wait(0)) << "one wake-up for all three raisings";
  }
  event.raise();
  event.clear();
  EXPECT_FALSE(raised(event));
  event.clear();  // lowering a lowered event neither blocks nor raises it
  EXPECT_FALSE(raised(event));
}

TEST(WakeEvent, AnotherThreadsRaisingEndsAWait) {
  WakeEvent event;
  ASSERT_TRUE(event.valid());
  // The waiter gives up after 20 s, so a raising that never arrives fails instead of hanging.
  std::future<bool> woken = std::async(std::launch::async, [&event] { return event.wait(20000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  event.raise();
  EXPECT_TRUE(woken.get()) << "waited 20 s for the other thread's raising";
  EXPECT_FALSE(raised(event));
}

TEST(WakeEvent, RaisingAFullCounterNeitherBlocksNorLosesTheWakeUp) {
  WakeEvent event;
  ASSERT_TRUE(event.valid());
  ASSERT_NE(::fcntl(event.fd(), F_GETFL) & O_NONBLOCK, 0) << "a full counter would block";
  const std::uint64_t most = 0xFFFFFFFFFFFFFFFEull;  // the largest value an eventfd holds
  ASSERT_EQ(::write(event.fd(), &most, sizeof most), static_cast<ssize_t>(sizeof most));
  event.raise();
  EXPECT_TRUE(event.wait(0));
  EXPECT_FALSE(raised(event));
}

TEST(WakeEvent, WithoutADescriptorSaysWhyAndEveryCallIsHarmless) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // No descriptor number is free below 3: the eventfd cannot be made.
  rlimit none = before;
  none.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  WakeEvent event;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_FALSE(event.valid());
  EXPECT_EQ(event.error(), EMFILE);
  event.raise();
  event.clear();
  EXPECT_FALSE(event.wait(0));
}

}  // namespace
}  // namespace corvella
