// The running output: the current audio worker, and the ordinary thread that prints what the
// worker reports and, when the worker has given the output up (the sound server went away),
// opens "default" again once a second with the same negotiation until it plays.
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "alsa_device.h"
#include "audio/output.h"
#include "audio_worker.h"
#include "base/console.h"
#include "base/program_clock.h"
#include "base/repeat_limiter.h"
#include "base/system_error.h"
#include "stream_build.h"
#include "worker_reports.h"

namespace corvella {
namespace {

// How often a lost output is tried again.
constexpr double kReopenInterval_s = 1.0;
// The longest single wait of the watching thread when nothing falls due sooner.
constexpr double kLongestWaitMs = 60000.0;

std::string event_text(const AudioEvent& event) {
  switch (event.kind) {
    case AudioEvent::Kind::underrun: return "A buffer underrun or overrun occurred.";
    case AudioEvent::Kind::disconnected: return "Device disconnected";
    case AudioEvent::Kind::call_failed: return alsa_failure(event.call, event.err);
    case AudioEvent::Kind::output_lost:
      return "output lost; Corvella keeps trying to reopen it every second";
  }
  return {};
}

// Once the output plays, ALSA's own diagnostics would be written to standard error from
// whichever thread calls into ALSA, the real-time worker included, and a reopen that keeps
// failing would print one every second: our own lines say what happened instead.
void quiet_alsa_diagnostics(const char*, int, const char*, int, const char*, ...) {}

class WatchedOutput final : public OutputStream {
 public:
  WatchedOutput(Negotiation negotiation, OutputReopened reopened)
      : negotiation_(std::move(negotiation)), reopened_(std::move(reopened)) {}

  ~WatchedOutput() override {
    if (watcher_.joinable()) {
      stopping_.store(true, std::memory_order_release);
      reports_.wake();
      watcher_.join();
    }
    worker_.reset();
  }

  // Opens the output on the caller's thread and starts watching it. The failure text, with
  // nothing left open, or empty with `description` set.
  std::string open(std::string& description) {
    if (!reports_.valid()) return "eventfd failed: " + system_error_text(reports_.error());
    Negotiated opened = negotiate(negotiation_, reports_);
    if (!opened.worker) return opened.error;
    snd_lib_error_set_handler(quiet_alsa_diagnostics);
    worker_ = std::move(opened.worker);
    try {
      watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error& error) {
      worker_.reset();
      return std::string("cannot start the audio watcher: ") + error.what();
    }
    description = std::move(opened.description);
    return {};
  }

 private:
  void watch() {
    pthread_setname_np(pthread_self(), "audio output");
    std::optional<double> reopen_at;
    while (!stopping_.load(std::memory_order_acquire)) {
      wait(reopen_at);
      print_reports();
      if (worker_ && worker_->lost()) {
        worker_.reset();  // the worker has ended; this closes the PCM
        print_reports();
        reopen_at = program_clock::now_s() + kReopenInterval_s;
      }
      if (!worker_ && reopen_at && program_clock::now_s() >= *reopen_at) {
        reopen_at = reopen();
      }
      for (const std::string& line : limiter_.due(program_clock::now_s())) print_line(line);
    }
  }

  // Until the worker reports, a held-back repeat falls due or the next reopen is due.
  void wait(const std::optional<double>& reopen_at) {
    std::optional<double> until = limiter_.next_due();
    if (reopen_at && (!until || *reopen_at < *until)) until = reopen_at;
    int timeout_ms = -1;
    if (until) {
      const double left_ms = (*until - program_clock::now_s()) * 1000.0;
      timeout_ms = static_cast<int>(std::clamp(std::ceil(left_ms), 0.0, kLongestWaitMs));
    }
    reports_.wait(timeout_ms);
  }

  // One try; the time of the next one while the output stays away. Failed tries print nothing.
  std::optional<double> reopen() {
    Negotiated opened = negotiate(negotiation_, reports_);
    if (!opened.worker) return program_clock::now_s() + kReopenInterval_s;
    worker_ = std::move(opened.worker);
    if (reopened_) reopened_(opened.description);
    return std::nullopt;
  }

  void print_reports() {
    const double now = program_clock::now_s();
    while (std::optional<AudioEvent> event = reports_.next()) {
      if (std::optional<std::string> line = limiter_.offer(event_text(*event), now)) {
        print_line(*line);
      }
    }
    if (const std::uint64_t dropped = reports_.take_dropped(); dropped > 0) {
      print_line(std::to_string(dropped) + " more reports of the audio worker were lost");
    }
  }

  static void print_line(const std::string& text) { print_err("audio: " + text + "\n"); }

  Negotiation negotiation_;
  OutputReopened reopened_;
  WorkerReports reports_;
  RepeatLimiter limiter_;
  std::unique_ptr<AudioWorker> worker_;  // none while the output is lost
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace

OpenedOutput open_output(std::shared_ptr<SlotTable> slots, std::uint32_t buffer_frames,
                         bool measure, OutputReopened reopened,
                         std::shared_ptr<VoiceTaps> taps) {
  if (int err = snd_config_update(); err < 0) {
    return {nullptr, {}, std::string("ALSA is not available: ") + snd_strerror(err)};
  }
  auto output = std::make_unique<WatchedOutput>(
      Negotiation{std::move(slots), buffer_frames, measure, std::move(taps)}, std::move(reopened));
  std::string description;
  if (std::string error = output->open(description); !error.empty()) return {nullptr, {}, error};
  return {std::move(output), std::move(description), {}};
}

}  // namespace corvella
