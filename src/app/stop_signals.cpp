#include "app/stop_signals.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace corvella {

namespace {

bool ignored_now(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

bool is_empty(const sigset_t& signals) {
  return ::sigismember(&signals, SIGTERM) != 1 && ::sigismember(&signals, SIGINT) != 1;
}

int take_signal(const sigset_t& signals) {
  int signal = 0;
  while (::sigwait(&signals, &signal) != 0) {
  }
  return signal;
}

// The signal's default action, from the one thread that takes it: the process ends by it.
[[noreturn]] void end_by(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t only;
  ::sigemptyset(&only);
  ::sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action of both is to end the process
}

}  // namespace

sigset_t stop_signal_set() {
  sigset_t signals;
  ::sigemptyset(&signals);
  // The dispositions are never changed while the program runs: the set is the same every time.
  for (const int signal : {SIGTERM, SIGINT}) {
    if (!ignored_now(signal)) ::sigaddset(&signals, signal);
  }
  return signals;
}

void block_stop_signals() {
  const sigset_t signals = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void unblock_stop_signals() {
  const sigset_t signals = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

struct StopRequest::State {
  std::atomic<bool> raised{false};
  std::mutex mutex;  // orders the wake-up of `wait_for` with the raise
  std::condition_variable changed;
};

StopRequest::StopRequest() : state_(std::make_shared<State>()) {}

void StopRequest::watch_signals() {
  const sigset_t signals = stop_signal_set();
  if (is_empty(signals)) return;  // both ignored: nothing to wait for
  std::thread([signals, request = *this]() mutable {
    ::pthread_setname_np(::pthread_self(), "corvella-stop");  // for the tests, top and gdb
    take_signal(signals);
    request.raise();
    end_by(take_signal(signals));
  }).detach();
}

void StopRequest::raise() {
  {
    std::lock_guard lock(state_->mutex);
    state_->raised.store(true, std::memory_order_relaxed);
  }
  state_->changed.notify_all();
}

bool StopRequest::raised() const { return state_->raised.load(std::memory_order_relaxed); }

bool StopRequest::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(
      lock, timeout, [this] { return state_->raised.load(std::memory_order_relaxed); });
}

std::shared_ptr<const std::atomic<bool>> StopRequest::flag() const {
  return {state_, &state_->raised};
}

}  // namespace corvella
