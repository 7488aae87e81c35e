// The stop request and the signals that raise it. What a signal does is watched in a child
// process of its own (gtest's death tests): a signal reaches the whole process.
#include "app/stop_signals.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace corvella {
namespace {

using std::chrono::milliseconds;

TEST(StopRequest, WaitEndsWhenRaisedAndNotBefore) {
  StopRequest stop;
  const auto flag = stop.flag();
  EXPECT_FALSE(stop.wait_for(milliseconds(30)));
  EXPECT_FALSE(stop.raised());
  EXPECT_FALSE(flag->load());
  const auto begin = std::chrono::steady_clock::now();
  std::thread raiser([stop]() mutable {
    std::this_thread::sleep_for(milliseconds(50));
    stop.raise();
  });
  EXPECT_TRUE(stop.wait_for(milliseconds(10000)));
  // Woken by the raise, not by the end of the wait (with a loaded machine's margin).
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(5000));
  raiser.join();
  EXPECT_TRUE(stop.raised());
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(stop.wait_for(milliseconds(0)));
}

// In the child: the signals blocked, a thread started afterwards (it inherits the mask), then
// `signal` sent to the process before or after the watch starts. Exit status 0 when the request
// was raised and the process lived on.
[[noreturn]] void stop_by(int signal, bool before_watch) {
  block_stop_signals();
  std::thread bystander([] { std::this_thread::sleep_for(milliseconds(200)); });
  StopRequest stop;
  if (before_watch) ::kill(::getpid(), signal);
  stop.watch_signals();
  if (!before_watch) ::kill(::getpid(), signal);
  const bool raised = stop.wait_for(milliseconds(10000));
  bystander.join();
  std::_Exit(raised ? 0 : 1);
}

TEST(StopSignalsDeathTest, TermAndIntRaiseTheRequestAndTheProcessLivesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    int signal;
    bool before_watch;  // arrives while nothing waits yet: taken once the watch starts
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}, {SIGINT, true}};
  for (const auto& c : cases) {
    EXPECT_EXIT(stop_by(c.signal, c.before_watch), ::testing::ExitedWithCode(0), "")
        << strsignal(c.signal) << (c.before_watch ? ", before the watch" : "");
  }
}

TEST(StopSignalsDeathTest, ASecondSignalEndsTheProcessByIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int signal : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          block_stop_signals();
          StopRequest stop;
          stop.watch_signals();
          ::kill(::getpid(), SIGTERM);
          if (!stop.wait_for(milliseconds(10000))) std::_Exit(1);
          ::kill(::getpid(), signal);  // a shutdown that hangs, and the user insists
          std::this_thread::sleep_for(milliseconds(10000));
          std::_Exit(0);
        },
        ::testing::KilledBySignal(signal), "")
        << strsignal(signal);
  }
}

// A script's background job starts with SIGINT ignored: it stays ignored, SIGTERM still stops.
TEST(StopSignalsDeathTest, ASignalIgnoredAtTheStartStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGINT, SIG_IGN);
        const sigset_t set = stop_signal_set();
        if (sigismember(&set, SIGINT) || !sigismember(&set, SIGTERM)) std::_Exit(2);
        block_stop_signals();
        StopRequest stop;
        stop.watch_signals();
        ::kill(::getpid(), SIGINT);
        if (stop.wait_for(milliseconds(300))) std::_Exit(3);
        ::kill(::getpid(), SIGTERM);
        std::_Exit(stop.wait_for(milliseconds(10000)) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

// Before the watch starts, unblocking gives the default action back (the start-up error window).
TEST(StopSignalsDeathTest, UnblockedTheDefaultActionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        block_stop_signals();
        ::kill(::getpid(), SIGTERM);  // waits, blocked
        unblock_stop_signals();
        std::this_thread::sleep_for(milliseconds(10000));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace corvella
