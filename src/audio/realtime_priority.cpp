/*
 * Switches the calling thread to SCHED_FIFO, and offers a scope object that saves the old policy
 * first and restores it at its end.
 */
#include "realtime_priority.h"

#include <pthread.h>

#include <algorithm>

namespace corvella {

bool raise_to_worker_priority() {
  sched_param param{};
  param.sched_priority = std::clamp(kWorkerPriority, sched_get_priority_min(SCHED_FIFO),
                                    sched_get_priority_max(SCHED_FIFO));
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

WorkerPriorityScope::WorkerPriorityScope() {
  // Without a saved policy nothing could be restored, so the priority stays as it is.
  if (pthread_getschedparam(pthread_self(), &policy_, &param_) != 0) return;
  raised_ = raise_to_worker_priority();
}

WorkerPriorityScope::~WorkerPriorityScope() {
  if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
}

}  // namespace corvella
