// The ALSA output layer's real-time side: the worker thread that renders one period at a time
// into the "default" PCM and recovers from underruns; the stream build with the buffer
// fallback; and the ordinary thread that watches the worker, prints what it reports and opens
// the output again when the sound server has gone away.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "alsa_device.h"
#include "audio/config.h"
#include "audio/output.h"
#include "audio/render.h"
#include "base/console.h"
#include "base/program_clock.h"
#include "base/repeat_limiter.h"
#include "base/spsc_queue.h"
#include "base/system_error.h"
#include "base/units.h"
#include "base/wake_event.h"
#include "dsp/denormals.h"

namespace corvella {
namespace {

// A modest real-time priority: above every ordinary thread, and within what desktop policies
// (rtkit) grant to client programs.
constexpr int kWorkerPriority = 10;
// A poll wake-up now and then keeps the worker responsive should a plugin never signal.
constexpr int kPollTimeoutMs = 200;
// After an unexpected failure the worker pauses this long so that a persistent fault cannot
// turn into a busy loop printing the same line.
constexpr int kRetryPauseMs = 10;
// Shortest absence of the worker counted as an underrun even when the device does not report
// one: well above the poll time-out, and far beyond what a sound server queues for our stream.
constexpr std::chrono::milliseconds kAbsenceLimit{500};
constexpr std::size_t kMaxPollFds = 16;
// Recoveries in a row that bring no frame into the device: the output is gone (a sound server
// that died leaves a PCM that fails every call, or takes a prepare and fails again at once).
constexpr int kMaxFailedRecoveries = 8;
// How often a lost output is tried again.
constexpr double kReopenInterval_s = 1.0;

// ---- What the worker reports ------------------------------------------------------------------

// One message from the worker, composed into text only on the watching thread: the worker
// neither allocates nor formats.
struct AudioEvent {
  enum class Kind : std::uint8_t { underrun, disconnected, call_failed, output_lost };
  Kind kind = Kind::underrun;
  const char* call = nullptr;  // the failed ALSA call (a literal), for call_failed
  long err = 0;
};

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

// The worker's side of the hand-over: a preallocated lock-free queue and a wake-up for the
// watching thread. Neither ever blocks the worker.
class WorkerReports {
 public:
  bool valid() const { return wake_.valid(); }
  int error() const { return wake_.error(); }

  // Worker side.
  void report(const AudioEvent& event) {
    if (!queue_.push(event)) dropped_.fetch_add(1, std::memory_order_relaxed);
    wake();
  }
  void wake() { wake_.raise(); }

  // Watching side.
  std::optional<AudioEvent> next() { return queue_.pop(); }
  std::uint64_t take_dropped() { return dropped_.exchange(0, std::memory_order_relaxed); }
  // Until the worker reports or wakes us, at most `timeout_ms` (negative: without limit).
  void wait(int timeout_ms) { wake_.wait(timeout_ms); }

 private:
  SpscQueue<AudioEvent, 64> queue_;
  std::atomic<std::uint64_t> dropped_{0};
  WakeEvent wake_;
};

// ---- Stream -----------------------------------------------------------------------------------

template <typename T>
void swap_bytes(std::span<T> samples) {
  for (T& sample : samples) {
    if constexpr (sizeof(T) == 2) {
      std::uint16_t bits;
      std::memcpy(&bits, &sample, 2);
      bits = __builtin_bswap16(bits);
      std::memcpy(&sample, &bits, 2);
    } else {
      std::uint32_t bits;
      std::memcpy(&bits, &sample, 4);
      bits = __builtin_bswap32(bits);
      std::memcpy(&sample, &bits, 4);
    }
  }
}

// One period of device samples, typed by the stream's format so that each format has its own
// render callback variant.
using PeriodBuffer = std::variant<std::vector<float>, std::vector<std::int32_t>,
                                  std::vector<std::int16_t>, std::vector<std::uint16_t>>;

PeriodBuffer make_period_buffer(SampleFormat format, std::size_t samples) {
  switch (format) {
    case SampleFormat::i32: return std::vector<std::int32_t>(samples);
    case SampleFormat::i16: return std::vector<std::int16_t>(samples);
    case SampleFormat::u16: return std::vector<std::uint16_t>(samples, 0x8000);
    default: return std::vector<float>(samples);
  }
}

class AlsaStream {
 public:
  AlsaStream(PcmHandle pcm, std::unique_ptr<RenderState> state, PeriodBuffer buffer,
             bool swap, Geometry geometry, unsigned channels, WorkerReports& reports)
      : reports_(reports),
        pcm_(std::move(pcm)),
        state_(std::move(state)),
        buffer_(std::move(buffer)),
        swap_(swap),
        geometry_(geometry),
        channels_(channels) {}

  ~AlsaStream() {
    if (worker_.joinable()) {
      stop_.store(true, std::memory_order_release);
      wake_.raise();
      worker_.join();
    }
    snd_pcm_drop(pcm_.get());
  }

  // Resumes a paused PCM and starts the worker; playback begins once two periods are written.
  std::string start() {
    if (!wake_.valid()) return "eventfd failed: " + system_error_text(wake_.error());
    if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PAUSED) {
      if (int err = snd_pcm_pause(pcm_.get(), 0); err < 0) {
        return alsa_failure("snd_pcm_pause", err);
      }
    }
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      return std::string("cannot start the audio worker: ") + error.what();
    }
    return {};
  }

  // The worker has given the output up; the PCM is of no further use.
  bool lost() const { return lost_.load(std::memory_order_acquire); }

 private:
  enum class Step { go_on, stop };

  void report(AudioEvent::Kind kind, const char* call = nullptr, long err = 0) {
    reports_.report(AudioEvent{kind, call, err});
  }

  // Ends the worker; the watching thread closes the PCM and opens the output again.
  Step lose_output() {
    report(AudioEvent::Kind::output_lost);
    lost_.store(true, std::memory_order_release);
    reports_.wake();
    return Step::stop;
  }

  // A recovery that did not bring the device back; too many in a row mean the output is gone.
  Step recovery_failed() {
    if (++failed_recoveries_ >= kMaxFailedRecoveries) return lose_output();
    return pause_briefly();
  }

  void run() {
    pthread_setname_np(pthread_self(), "audio worker");
    raise_priority();
    // Silence must not cost more than a voice: subnormal states are flushed to zero.
    const DenormalFlushScope flush_denormals;
    while (!stop_.load(std::memory_order_acquire)) {
      note_awake();
      if (absent_) {
        absent_ = false;
        if (handle_error(-EPIPE, "absence") == Step::stop) return;
      }
      if (handle_state() == Step::stop) return;
      const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
      if (avail < 0) {
        if (handle_error(avail, "snd_pcm_avail_update") == Step::stop) return;
        continue;
      }
      if (static_cast<snd_pcm_uframes_t>(avail) < geometry_.period) {
        if (wait_for_room() == Step::stop) return;
        continue;
      }
      if (write_period() == Step::stop) return;
      playing_ = true;
    }
  }

  // A sound server's plugin may hide an underrun by inserting silence itself. The worker wakes
  // at least once per poll time-out; when it has been away for longer than that and longer
  // than the whole device buffer lasts (the process was stopped or starved of CPU), the device
  // has certainly run out of samples while playing: that is an underrun too. A device that
  // merely stops consuming does not count, since the worker still wakes from its time-outs.
  void note_awake() {
    const auto now = std::chrono::steady_clock::now();
    const auto buffer_time = std::chrono::duration<double>(
        static_cast<double>(geometry_.buffer) / std::max(geometry_.rate, 1u));
    const auto limit = std::max<std::chrono::duration<double>>(kAbsenceLimit, buffer_time);
    if (playing_ && last_awake_ && now - *last_awake_ > limit) absent_ = true;
    last_awake_ = now;
  }

  static void raise_priority() {
    sched_param param{};
    param.sched_priority = std::clamp(kWorkerPriority, sched_get_priority_min(SCHED_FIFO),
                                      sched_get_priority_max(SCHED_FIFO));
    // Without the privilege the worker simply keeps the normal policy.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  }

  Step handle_state() {
    switch (snd_pcm_state(pcm_.get())) {
      case SND_PCM_STATE_DISCONNECTED:
        report(AudioEvent::Kind::disconnected);
        return lose_output();
      case SND_PCM_STATE_XRUN:
        return handle_error(-EPIPE, "snd_pcm_state");
      case SND_PCM_STATE_SUSPENDED:
        return handle_error(-ESTRPIPE, "snd_pcm_state");
      default:
        return Step::go_on;
    }
  }

  Step handle_error(long err, const char* call) {
    switch (-err) {
      case EPIPE:
        report(AudioEvent::Kind::underrun);
        playing_ = false;
        if (int prepared = snd_pcm_prepare(pcm_.get()); prepared < 0) {
          report(AudioEvent::Kind::call_failed, "snd_pcm_prepare", prepared);
          return lose_output();
        }
        // A prepared PCM that fails again before taking a frame has not recovered.
        if (++failed_recoveries_ >= kMaxFailedRecoveries) return lose_output();
        return Step::go_on;
      case ENODEV:
        report(AudioEvent::Kind::disconnected);
        return lose_output();
      case EAGAIN:
        return wait_for_room();
      case ESTRPIPE: {
        const int resumed = snd_pcm_resume(pcm_.get());
        if (resumed == -EAGAIN) return pause_briefly();
        if (resumed < 0) {
          if (int prepared = snd_pcm_prepare(pcm_.get()); prepared < 0) {
            report(AudioEvent::Kind::call_failed, "snd_pcm_prepare", prepared);
            return lose_output();
          }
        }
        return Step::go_on;
      }
      default:
        report(AudioEvent::Kind::call_failed, call, err);
        return recovery_failed();
    }
  }

  Step pause_briefly() {
    wake_.wait(kRetryPauseMs);
    return stop_.load(std::memory_order_acquire) ? Step::stop : Step::go_on;
  }

  // Some plugins (PipeWire's) keep their poll event raised unless the descriptors are fetched
  // again before every poll, so they are fetched each time.
  Step wait_for_room() {
    std::array<pollfd, kMaxPollFds> fds{};
    fds[0] = pollfd{wake_.fd(), POLLIN, 0};
    const int count = snd_pcm_poll_descriptors(pcm_.get(), fds.data() + 1,
                                               static_cast<unsigned>(fds.size() - 1));
    if (count < 0) {
      report(AudioEvent::Kind::call_failed, "snd_pcm_poll_descriptors", count);
      return recovery_failed();
    }
    const std::size_t pcm_fds = std::min(static_cast<std::size_t>(count), fds.size() - 1);
    const int ready = poll(fds.data(), static_cast<nfds_t>(pcm_fds + 1), kPollTimeoutMs);
    note_awake();
    if (stop_.load(std::memory_order_acquire)) return Step::stop;
    if (ready <= 0) return Step::go_on;
    unsigned short revents = 0;
    const int err = snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data() + 1,
                                                     static_cast<unsigned>(pcm_fds), &revents);
    if (err < 0) {
      report(AudioEvent::Kind::call_failed, "snd_pcm_poll_descriptors_revents", err);
      return recovery_failed();
    }
    // POLLERR leaves the PCM in a state that the next round's state check handles.
    return Step::go_on;
  }

  Step write_period() {
    return std::visit(
        [this](auto& samples) {
          using Sample = typename std::decay_t<decltype(samples)>::value_type;
          const std::span<Sample> period(samples);
          state_->fill(period);
          if (swap_) swap_bytes(period);
          return write_all(period.data());
        },
        buffer_);
  }

  Step write_all(const void* data) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t frame_bytes = sample_bytes() * channels_;
    snd_pcm_uframes_t done = 0;
    while (done < geometry_.period) {
      if (stop_.load(std::memory_order_acquire)) return Step::stop;
      const snd_pcm_sframes_t written =
          snd_pcm_writei(pcm_.get(), bytes + done * frame_bytes, geometry_.period - done);
      if (written > 0) {
        done += static_cast<snd_pcm_uframes_t>(written);
        failed_recoveries_ = 0;
        continue;
      }
      if (written == 0) {
        if (wait_for_room() == Step::stop) return Step::stop;
        if (absent_) return Step::go_on;  // the loop reports the underrun first
        continue;
      }
      if (handle_error(written, "snd_pcm_writei") == Step::stop) return Step::stop;
    }
    return Step::go_on;
  }

  std::size_t sample_bytes() const {
    return std::visit([](const auto& samples) { return sizeof(samples[0]); }, buffer_);
  }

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
  std::thread worker_;
};

struct Attempt {
  std::unique_ptr<AlsaStream> stream;
  std::string error;
};

Attempt build_stream(const ChosenConfig& config, const BufferRequest& request,
                     std::unique_ptr<RenderState> state, WorkerReports& reports) {
  PcmHandle pcm;
  if (std::string error = open_pcm(pcm); !error.empty()) return {nullptr, error};
  const ConfiguredPcm configured = configure_pcm(pcm.get(), config, request);
  if (!configured.error.empty()) return {nullptr, configured.error};
  const Geometry& geometry = configured.geometry;
  const bool swap = snd_pcm_format_big_endian(configured.encoding) == 1;
  PeriodBuffer buffer = make_period_buffer(config.format, geometry.period * config.channels);
  return {std::make_unique<AlsaStream>(std::move(pcm), std::move(state), std::move(buffer), swap,
                                       geometry, config.channels, reports),
          {}};
}

// What the output is opened with, at start-up and every time it is opened again.
struct Negotiation {
  std::shared_ptr<SlotTable> slots;
  std::uint32_t buffer_frames = 0;
  bool measure = false;
};

struct Negotiated {
  std::unique_ptr<AlsaStream> stream;
  std::string description;
  std::string error;
};

// Queries "default", chooses its configuration and tries the buffer requests in order.
Negotiated negotiate(const Negotiation& with, WorkerReports& reports) {
  const DeviceQuery query = query_device();
  if (!query.error.empty()) return {nullptr, {}, query.error};
  const ConfigChoice choice = choose_config(query.ranges);
  if (!choice.config) return {nullptr, {}, choice.error};
  const ChosenConfig& config = *choice.config;

  std::string last_error;
  for (const BufferRequest& request : buffer_requests(with.buffer_frames)) {
    auto state = std::make_unique<RenderState>(
        with.slots, static_cast<double>(kStreamRate) / config.rate, with.measure,
        config.channels);
    Attempt attempt = build_stream(config, request, std::move(state), reports);
    if (attempt.stream) {
      if (std::string error = attempt.stream->start(); error.empty()) {
        return {std::move(attempt.stream),
                describe_output(device_name(default_description()), config.rate,
                                config.channels, request),
                {}};
      } else {
        attempt.error = std::move(error);
      }
    }
    last_error = std::move(attempt.error);
  }
  return {nullptr, {}, last_error};
}

// Once the output plays, ALSA's own diagnostics would be written to standard error from
// whichever thread calls into ALSA, the real-time worker included, and a reopen that keeps
// failing would print one every second: our own lines say what happened instead.
void quiet_alsa_diagnostics(const char*, int, const char*, int, const char*, ...) {}

// The running output: the current stream, and the thread that prints what its worker reports
// and, when the worker has given the output up, opens "default" again once a second with the
// same negotiation until it plays.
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
    stream_.reset();
  }

  // Opens the output on the caller's thread and starts watching it. The failure text, with
  // nothing left open, or empty with `description` set.
  std::string open(std::string& description) {
    if (!reports_.valid()) return "eventfd failed: " + system_error_text(reports_.error());
    Negotiated opened = negotiate(negotiation_, reports_);
    if (!opened.stream) return opened.error;
    snd_lib_error_set_handler(quiet_alsa_diagnostics);
    stream_ = std::move(opened.stream);
    try {
      watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error& error) {
      stream_.reset();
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
      if (stream_ && stream_->lost()) {
        stream_.reset();  // the worker has ended; this closes the PCM
        print_reports();
        reopen_at = program_clock::now_s() + kReopenInterval_s;
      }
      if (!stream_ && reopen_at && program_clock::now_s() >= *reopen_at) {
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
      timeout_ms = static_cast<int>(std::clamp(std::ceil(left_ms), 0.0, 60000.0));
    }
    reports_.wait(timeout_ms);
  }

  // One try; the time of the next one while the output stays away. Failed tries print nothing.
  std::optional<double> reopen() {
    Negotiated opened = negotiate(negotiation_, reports_);
    if (!opened.stream) return program_clock::now_s() + kReopenInterval_s;
    stream_ = std::move(opened.stream);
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
  std::unique_ptr<AlsaStream> stream_;  // none while the output is lost
  std::atomic<bool> stopping_{false};
  std::thread watcher_;
};

}  // namespace

OpenedOutput open_output(std::shared_ptr<SlotTable> slots, std::uint32_t buffer_frames,
                         bool measure, OutputReopened reopened) {
  if (int err = snd_config_update(); err < 0) {
    return {nullptr, {}, std::string("ALSA is not available: ") + snd_strerror(err)};
  }
  auto output = std::make_unique<WatchedOutput>(
      Negotiation{std::move(slots), buffer_frames, measure}, std::move(reopened));
  std::string description;
  if (std::string error = output->open(description); !error.empty()) return {nullptr, {}, error};
  return {std::move(output), std::move(description), {}};
}

}  // namespace corvella
