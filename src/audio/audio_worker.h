// The real-time side of the output: one configured PCM and the worker thread that renders one
// period at a time into it, recovers from underruns (with a larger device buffer when they
// repeat, audio/buffer_growth.h) and gives the output up once it is gone. The worker never
// allocates, locks, logs or formats: what happens goes to WorkerReports. (Preparing the PCM
// again after an underrun is the plugin's business: PulseAudio's makes a new stream.)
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
#include "audio/buffer_growth.h"
#include "audio/render.h"
#include "base/wake_event.h"
#include "worker_reports.h"

namespace corvella {

// One period of device samples, typed by the stream's format so that each format has its own
// render callback variant; it has room for the largest period the buffer may grow to.
using PeriodBuffer = std::variant<std::vector<float>, std::vector<std::int32_t>,
                                  std::vector<std::int16_t>, std::vector<std::uint16_t>>;

class AudioWorker {
 public:
  // The PCM as configured by configure_pcm, with the `geometry` it granted.
  struct Device {
    PcmHandle pcm;
    Geometry geometry;
    unsigned channels = 0;
    bool swap = false;  // the device's samples are big-endian: bytes swapped before writing
    std::unique_ptr<PeriodChanger> changer;
  };
  // `buffer` holds `growth.max_buffer()` frames: no period can be longer.
  AudioWorker(Device device, std::unique_ptr<RenderState> state, PeriodBuffer buffer,
              BufferGrowth growth, WorkerReports& reports);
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
  Step recover_underrun(bool after_absence);
  Step grow(std::uint64_t buffer);
  Step pause_briefly();
  Step wait_for_room();
  Step write_period();
  Step write_all(const void* data);
  std::size_t sample_bytes() const;
  // The period buffer has room for a period of `period` frames.
  bool holds(snd_pcm_uframes_t period) const;

  WorkerReports& reports_;
  PcmHandle pcm_;
  std::unique_ptr<PeriodChanger> changer_;
  std::unique_ptr<RenderState> state_;
  PeriodBuffer buffer_;
  bool swap_;
  Geometry geometry_;  // as the device granted it last
  std::uint32_t first_buffer_;
  BufferGrowth growth_;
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
