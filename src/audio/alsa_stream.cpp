// The ALSA output layer's real-time side: the worker thread that renders one period at a time
// into the "default" PCM and recovers from underruns, and the stream build with the buffer
// fallback.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "base/units.h"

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

// ---- Stream -----------------------------------------------------------------------------------

void report_stream_error(std::string_view text) {
  std::fprintf(stderr, "audio: %.*s\n", static_cast<int>(text.size()), text.data());
}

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

class AlsaStream final : public OutputStream {
 public:
  AlsaStream(PcmHandle pcm, std::unique_ptr<RenderState> state, PeriodBuffer buffer,
             bool swap, Geometry geometry, unsigned channels)
      : pcm_(std::move(pcm)),
        state_(std::move(state)),
        buffer_(std::move(buffer)),
        swap_(swap),
        geometry_(geometry),
        channels_(channels),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~AlsaStream() override {
    if (worker_.joinable()) {
      const std::uint64_t one = 1;
      stop_.store(true, std::memory_order_release);
      [[maybe_unused]] const ssize_t written = write(wake_.get(), &one, sizeof one);
      worker_.join();
    }
    snd_pcm_drop(pcm_.get());
  }

  // Resumes a paused PCM and starts the worker; playback begins once two periods are written.
  std::string start() {
    if (!wake_.valid()) return "eventfd failed: " + system_error_text(errno);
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

 private:
  enum class Step { go_on, stop };

  void run() {
    pthread_setname_np(pthread_self(), "audio worker");
    raise_priority();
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
        report_stream_error("Device disconnected");
        return Step::stop;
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
        report_stream_error("A buffer underrun or overrun occurred.");
        playing_ = false;
        if (int prepared = snd_pcm_prepare(pcm_.get()); prepared < 0) {
          report_stream_error(alsa_failure("snd_pcm_prepare", prepared));
          return pause_briefly();
        }
        return Step::go_on;
      case ENODEV:
        report_stream_error("Device disconnected");
        return Step::stop;
      case EAGAIN:
        return wait_for_room();
      case ESTRPIPE: {
        const int resumed = snd_pcm_resume(pcm_.get());
        if (resumed == -EAGAIN) return pause_briefly();
        if (resumed < 0) {
          if (int prepared = snd_pcm_prepare(pcm_.get()); prepared < 0) {
            report_stream_error(alsa_failure("snd_pcm_prepare", prepared));
            return pause_briefly();
          }
        }
        return Step::go_on;
      }
      default:
        report_stream_error(alsa_failure(call, err));
        return pause_briefly();
    }
  }

  Step pause_briefly() {
    pollfd wake{wake_.get(), POLLIN, 0};
    poll(&wake, 1, kRetryPauseMs);
    return stop_.load(std::memory_order_acquire) ? Step::stop : Step::go_on;
  }

  // Some plugins (PipeWire's) keep their poll event raised unless the descriptors are fetched
  // again before every poll, so they are fetched each time.
  Step wait_for_room() {
    std::array<pollfd, kMaxPollFds> fds{};
    fds[0] = pollfd{wake_.get(), POLLIN, 0};
    const int count = snd_pcm_poll_descriptors(pcm_.get(), fds.data() + 1,
                                               static_cast<unsigned>(fds.size() - 1));
    if (count < 0) {
      report_stream_error(alsa_failure("snd_pcm_poll_descriptors", count));
      return pause_briefly();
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
      report_stream_error(alsa_failure("snd_pcm_poll_descriptors_revents", err));
      return pause_briefly();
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
  unsigned channels_;
  UniqueFd wake_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

struct Attempt {
  std::unique_ptr<AlsaStream> stream;
  std::string error;
};

Attempt build_stream(const ChosenConfig& config, const BufferRequest& request,
                     std::unique_ptr<RenderState> state) {
  PcmHandle pcm;
  if (std::string error = open_pcm(pcm); !error.empty()) return {nullptr, error};
  const ConfiguredPcm configured = configure_pcm(pcm.get(), config, request);
  if (!configured.error.empty()) return {nullptr, configured.error};
  const Geometry& geometry = configured.geometry;
  const bool swap = snd_pcm_format_big_endian(configured.encoding) == 1;
  PeriodBuffer buffer = make_period_buffer(config.format, geometry.period * config.channels);
  return {std::make_unique<AlsaStream>(std::move(pcm), std::move(state), std::move(buffer), swap,
                                       geometry, config.channels),
          {}};
}

}  // namespace


OpenedOutput open_output(std::shared_ptr<SlotTable> slots, std::uint32_t buffer_frames,
                         bool measure) {
  if (int err = snd_config_update(); err < 0) {
    return {nullptr, {}, std::string("ALSA is not available: ") + snd_strerror(err)};
  }
  const DeviceQuery query = query_device();
  if (!query.error.empty()) return {nullptr, {}, query.error};
  const ConfigChoice choice = choose_config(query.ranges);
  if (!choice.config) return {nullptr, {}, choice.error};
  const ChosenConfig& config = *choice.config;

  std::string last_error;
  for (const BufferRequest& request : buffer_requests(buffer_frames)) {
    auto state = std::make_unique<RenderState>(slots, static_cast<double>(kStreamRate) / config.rate, measure,
                                               config.channels);
    Attempt attempt = build_stream(config, request, std::move(state));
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

}  // namespace corvella
