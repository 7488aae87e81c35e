// Building the output's stream: query "default", choose its configuration, and try the buffer
// requests in order until a configured PCM's worker starts. Runs on the caller's thread at
// start-up and on the watching thread for every reopen; never on the worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio_worker.h"
#include "worker_reports.h"

namespace corvella {

class SlotTable;
class VoiceTaps;

// What the output is opened with, at start-up and every time it is opened again.
struct Negotiation {
  std::shared_ptr<SlotTable> slots;
  std::uint32_t buffer_frames = 0;
  bool measure = false;
  std::shared_ptr<VoiceTaps> taps;  // the microphones' rings, or none
};

struct Negotiated {
  std::unique_ptr<AudioWorker> worker;  // playing; null on failure
  std::string description;              // the description line on success
  std::string error;                    // the last request's failure otherwise
};

// The worker reports to `reports`, which must outlive it.
Negotiated negotiate(const Negotiation& with, WorkerReports& reports);

}  // namespace corvella
