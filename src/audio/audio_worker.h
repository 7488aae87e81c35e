// The real-time side of the output: one configured PCM and the worker thread that renders one
// period at a time into it, recovers from underruns and gives the output up once it is gone.
// The worker never allocates, locks, logs or formats: what happens goes to WorkerReports.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "alsa_device.h"
#include "audio/render.h"
#include "base/wake_event.h"
#include "worker_reports.h"

namespace corvella {

// One period of device samples, typed by the stream's format so that each format has its own
// render callback variant.
using PeriodBuffer = std::variant<std::vector<float>, std::vector<std::int32_t>,
                                  std::vector<std::int16_t>, std::vector<std::uint16_t>>;

class AudioWorker {
 public:
  // `swap`: the device's samples are big-endian, the period's bytes are swapped before writing.
  AudioWorker(PcmHandle pcm, std::unique_ptr<RenderState> state, PeriodBuffer buffer, bool swap,
              Geometry geometry, unsigned channels, WorkerReports& reports);
  // Stops the worker and drops what the PCM still holds; the PCM closes after.
  ~AudioWorker();
  AudioWorker(const AudioWorker&) = delete;
  AudioWorker& operator=(const AudioWorker&) = delete;

  // Resumes a paused PCM and starts the worker; playback begins once two periods are written.
  // The failure text, or empty.
  std::string start();

  // The worker has given the output up; the PCM is of no further use.
  bool lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  enum class Step { go_on, stop };

  void run();
  void report(AudioEvent::Kind kind, const char* call = nullptr, long err = 0);
  Step lose_output();
  Step recovery_failed();
  void note_awake();
  Step handle_state();
  Step handle_error(long err, const char* call);
  Step pause_briefly();
  Step wait_for_room();
  Step write_period();
  Step write_all(const void* data);
  std::size_t sample_bytes() const;

  WorkerReports& reports_;
  PcmHandle pcm_;
  std::unique_ptr<RenderState> state_;
  PeriodBuffer buffer_;
  bool swap_;
  Geometry geometry_;
  // Whether periods were written since the last prepare, when the worker last woke, and
  // whether it has just come back from an absence longer than the device buffer.
  bool playing_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_awake_;
  bool absent_ = false;
  int failed_recoveries_ = 0;  // since a frame was last written
  unsigned channels_;
  WakeEvent wake_;  // raised only to stop the worker
  std::atomic<bool> stop_{false};
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

}  // namespace corvella
