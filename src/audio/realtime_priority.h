// The real-time priority of the output: the audio worker's, and that of the threads a plugin
// starts to carry the stream to its sound server (PulseAudio's plugin moves every period through
// a thread of its own; at normal priority, a busy machine keeps it waiting for longer than the
// device buffer lasts).
#pragma once

#include <sched.h>

namespace corvella {

// A modest real-time priority: above every ordinary thread, and within what desktop policies
// (rtkit) grant to client programs.
inline constexpr int kWorkerPriority = 10;

// Gives the calling thread SCHED_FIFO at kWorkerPriority. Without the privilege the thread
// simply keeps its policy (false).
bool raise_to_worker_priority();

// While it lives, the calling thread runs at the worker's priority, so that the threads it
// starts meanwhile inherit it (threads take their creator's policy unless told otherwise); its
// own policy and priority come back when it ends. Used around opening the PCM, on the thread
// that opens it.
class WorkerPriorityScope {
 public:
  WorkerPriorityScope();
  ~WorkerPriorityScope();
  WorkerPriorityScope(const WorkerPriorityScope&) = delete;
  WorkerPriorityScope& operator=(const WorkerPriorityScope&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool raised_ = false;
};

}  // namespace corvella
