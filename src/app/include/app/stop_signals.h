// SIGTERM (what `systemctl --user stop` and kill send) and SIGINT (Ctrl-C) ask the live program
// to stop in order. No signal handler runs anywhere: the two stay blocked in every thread, so no
// thread is ever interrupted or ended by one, and one thread of ours takes them with sigwait.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <signal.h>

namespace corvella {

// The stop signals of this run: SIGTERM and SIGINT, but for one that was ignored when the program
// started (a script's background job ignores SIGINT): it stays ignored, as it would be without
// them being taken.
sigset_t stop_signal_set();

// Blocks the stop signals in the calling thread. Threads started from it afterwards inherit the
// mask, so this is called on the main thread before any other thread starts.
void block_stop_signals();

// Unblocks them in the calling thread, whose default action then ends the process again: for the
// start-up error window, which nothing else would end.
void unblock_stop_signals();

// The request to stop, raised by the first stop signal. A second one ends the process at once by
// the signal's default action: the way out of a shutdown that hangs.
// Thread use: any thread may ask, wait or raise; the waiting thread is the only one that takes
// the signals.
class StopRequest {
 public:
  StopRequest();

  // Starts the thread "corvella-stop" (detached: it ends with the process) that waits for the
  // stop signals; one that arrived earlier, while they were blocked, is taken at once. Every
  // thread must block them by then (`block_stop_signals` before the first thread).
  void watch_signals();

  // Raises the request, as the first signal does.
  void raise();
  bool raised() const;
  // Waits until the request is raised or `timeout` has passed; true when it is raised.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // The request as a flag for a loop that looks at it now and then (the window's frames); it
  // only ever goes from false to true and carries nothing else, so relaxed loads suffice.
  std::shared_ptr<const std::atomic<bool>> flag() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvella
