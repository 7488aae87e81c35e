// The running output: the current audio worker, and the ordinary thread that prints what the
// worker reports and, when the worker has given the output up (the sound server went away),
// opens "default" again once a second with the same negotiation until it plays. The thread
// also watches that the output is played at all: a stream nothing takes (PipeWire without its
// session manager links nothing) is said once and opened anew.
#include <alsa/asoundlib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "alsa_device.h"
#include "audio/buffer_growth.h"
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

constexpr const char* kStalledText =
    "output stalled: the sound server has taken nothing for 2 s (is its session manager, such as "
    "WirePlumber, running?); Corvella plays on once it is taken again";

// Whether the output is played, judged from the count of frames the workers wrote: a worker
// writes only as the device takes what it holds, so a count that stands still means nothing
// plays the output. Used by the watching thread alone, which looks every kLookInterval_s.
class PlayWatch {
 public:
  static constexpr double kLookInterval_s = 0.25;
  // Standing still this long is a stall (the text above names it).
  static constexpr double kStallLimit_s = 2.0;

  enum class Change { none, stalled, resumed };

  // A worker starts: the clock of standing still starts again. A stall goes on until the new
  // worker's output is played.
  void restart(std::uint64_t written, double now_s) {
    last_written_ = written;
    last_look_s_ = still_since_s_ = now_s;
    moving_looks_ = 0;
  }

  Change look(std::uint64_t written, double now_s) {
    const bool moved = written != last_written_;
    // After a look that came late (the process was stopped or starved of CPU) the count says
    // nothing of the device: the watch starts again.
    const bool late = now_s - last_look_s_ > kLateLook_s;
    last_written_ = written;
    last_look_s_ = now_s;
    if (moved || late) still_since_s_ = now_s;
    // A new worker's first writes fill the device's buffer at once; played is moving at every
    // look for a while.
    moving_looks_ = moved && !late ? moving_looks_ + 1 : 0;
    if (!stalled_ && now_s - still_since_s_ >= kStallLimit_s) {
      stalled_ = true;
      return Change::stalled;
    }
    if (stalled_ && moving_looks_ >= kPlayedLooks) {
      stalled_ = false;
      return Change::resumed;
    }
    return Change::none;
  }

  bool stalled() const { return stalled_; }

 private:
  static constexpr double kLateLook_s = 1.0;
  static constexpr int kPlayedLooks = 3;

  std::uint64_t last_written_ = 0;
  double last_look_s_ = 0.0;
  double still_since_s_ = 0.0;
  int moving_looks_ = 0;
  bool stalled_ = false;
};

std::string event_text(const AudioEvent& event) {
  switch (event.kind) {
    case AudioEvent::Kind::underrun: return "A buffer underrun or overrun occurred.";
    case AudioEvent::Kind::disconnected: return "Device disconnected";
    case AudioEvent::Kind::call_failed: return alsa_failure(event.call, event.err);
    case AudioEvent::Kind::output_lost:
      return "output lost; Corvella keeps trying to reopen it every second";
    case AudioEvent::Kind::buffer_grown:
      return buffer_growth_text(event.buffer, event.first_buffer, event.rate);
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
    description_ = opened.description;
    play_.restart(reports_.written(), program_clock::now_s());
    next_look_s_ = program_clock::now_s() + PlayWatch::kLookInterval_s;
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
    while (!stopping_.load(std::memory_order_acquire)) {
      wait();
      print_reports();
      if (worker_ && worker_->lost()) {
        worker_.reset();  // the worker has ended; this closes the PCM
        print_reports();
        reopen_at_ = program_clock::now_s() + kReopenInterval_s;
      }
      look_at_play();
      if (!worker_ && reopen_at_ && program_clock::now_s() >= *reopen_at_) {
        reopen_at_ = reopen();
      }
      for (const std::string& line : limiter_.due(program_clock::now_s())) print_line(line);
    }
  }

  // Until the worker reports, a held-back repeat falls due, the next reopen is due or, while
  // a worker plays, the next look at it.
  void wait() {
    std::optional<double> until = limiter_.next_due();
    const auto sooner = [&until](double at) {
      if (!until || at < *until) until = at;
    };
    if (reopen_at_) sooner(*reopen_at_);
    if (worker_) sooner(next_look_s_);
    int timeout_ms = -1;
    if (until) {
      const double left_ms = (*until - program_clock::now_s()) * 1000.0;
      timeout_ms = static_cast<int>(std::clamp(std::ceil(left_ms), 0.0, kLongestWaitMs));
    }
    reports_.wait(timeout_ms);
  }

  // A stalled output is said once and opened anew at once: a stream that PipeWire's session
  // manager had linked is never taken up by the next one (WirePlumber 0.4 waits forever for
  // such a node's ports), while a new stream waits for it and is linked when it comes. The
  // output line is printed again once the output plays.
  void look_at_play() {
    const double now = program_clock::now_s();
    if (!worker_ || now < next_look_s_) return;
    next_look_s_ = now + PlayWatch::kLookInterval_s;
    switch (play_.look(reports_.written(), now)) {
      case PlayWatch::Change::stalled:
        print_line(kStalledText);
        worker_.reset();
        print_reports();
        reopen_at_ = now;
        break;
      case PlayWatch::Change::resumed:
        if (reopened_) reopened_(description_);
        break;
      case PlayWatch::Change::none:
        break;
    }
  }

  // One try; the time of the next one while the output stays away. Failed tries print nothing.
  // After a stall the output line waits until the output plays.
  std::optional<double> reopen() {
    Negotiated opened = negotiate(negotiation_, reports_);
    const double now = program_clock::now_s();
    if (!opened.worker) return now + kReopenInterval_s;
    worker_ = std::move(opened.worker);
    description_ = std::move(opened.description);
    play_.restart(reports_.written(), now);
    next_look_s_ = now + PlayWatch::kLookInterval_s;
    if (reopened_ && !play_.stalled()) reopened_(description_);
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
  std::string description_;              // the current worker's output line
  std::optional<double> reopen_at_;      // while there is no worker
  PlayWatch play_;
  double next_look_s_ = 0.0;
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
