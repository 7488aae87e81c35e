// The ALSA output layer: device query, stream build with the buffer fallback, and the worker
// thread that renders one period at a time into the "default" PCM.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "audio/config.h"
#include "audio/output.h"
#include "audio/render.h"

namespace corvella {
namespace {

constexpr const char* kDeviceName = "default";
constexpr unsigned kMaxChannelsListed = 64;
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

std::string alsa_failure(const char* call, long err) {
  const int code = static_cast<int>(err < 0 ? -err : err);
  return std::string(call) + " failed: " + snd_strerror(-code) + " (os error " +
         std::to_string(code) + ")";
}

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

struct SwParamsFree {
  void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

HwParams new_hw_params() {
  snd_pcm_hw_params_t* raw = nullptr;
  if (snd_pcm_hw_params_malloc(&raw) < 0) return nullptr;
  return HwParams(raw);
}

// Opens "default" for playback without blocking; the error text on failure.
std::string open_pcm(PcmHandle& pcm) {
  snd_pcm_t* raw = nullptr;
  const int err = snd_pcm_open(&raw, kDeviceName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) return alsa_failure("snd_pcm_open", err);
  pcm.reset(raw);
  return {};
}

// ---- Formats ----------------------------------------------------------------------------------

struct FormatMapping {
  SampleFormat format;
  std::array<snd_pcm_format_t, 4> candidates;  // native little-endian first
};

constexpr snd_pcm_format_t kNone = SND_PCM_FORMAT_UNKNOWN;

const std::array<FormatMapping, 13> kFormatMappings{{
    {SampleFormat::I8, {SND_PCM_FORMAT_S8, kNone, kNone, kNone}},
    {SampleFormat::I16, {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S16_BE, kNone, kNone}},
    {SampleFormat::I24,
     {SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_BE, SND_PCM_FORMAT_S24_3LE,
      SND_PCM_FORMAT_S24_3BE}},
    {SampleFormat::I32, {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S32_BE, kNone, kNone}},
    {SampleFormat::U8, {SND_PCM_FORMAT_U8, kNone, kNone, kNone}},
    {SampleFormat::U16, {SND_PCM_FORMAT_U16_LE, SND_PCM_FORMAT_U16_BE, kNone, kNone}},
    {SampleFormat::U24,
     {SND_PCM_FORMAT_U24_LE, SND_PCM_FORMAT_U24_BE, SND_PCM_FORMAT_U24_3LE,
      SND_PCM_FORMAT_U24_3BE}},
    {SampleFormat::U32, {SND_PCM_FORMAT_U32_LE, SND_PCM_FORMAT_U32_BE, kNone, kNone}},
    {SampleFormat::F32, {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_FLOAT_BE, kNone, kNone}},
    {SampleFormat::F64, {SND_PCM_FORMAT_FLOAT64_LE, SND_PCM_FORMAT_FLOAT64_BE, kNone, kNone}},
    {SampleFormat::DsdU8, {SND_PCM_FORMAT_DSD_U8, kNone, kNone, kNone}},
    {SampleFormat::DsdU16, {SND_PCM_FORMAT_DSD_U16_LE, SND_PCM_FORMAT_DSD_U16_BE, kNone, kNone}},
    {SampleFormat::DsdU32, {SND_PCM_FORMAT_DSD_U32_LE, SND_PCM_FORMAT_DSD_U32_BE, kNone, kNone}},
}};

// The first of the format's ALSA encodings that the parameters accept, or kNone.
snd_pcm_format_t accepted_encoding(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, SampleFormat format) {
  for (const FormatMapping& mapping : kFormatMappings) {
    if (mapping.format != format) continue;
    for (snd_pcm_format_t candidate : mapping.candidates) {
      if (candidate != kNone && snd_pcm_hw_params_test_format(pcm, hw, candidate) == 0) {
        return candidate;
      }
    }
  }
  return kNone;
}

// ---- Device query -----------------------------------------------------------------------------

constexpr std::array<unsigned, 15> kCommonRates{5512,  8000,  11025,  16000,  22050,
                                               32000, 44100, 48000,  64000,  88200,
                                               96000, 176400, 192000, 352800, 384000};

struct RateSpan {
  unsigned min;
  unsigned max;
};

// The rates a configuration accepts: its whole span when every common rate inside it is
// accepted, else each accepted rate on its own.
std::vector<RateSpan> rate_spans(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
  unsigned min = 0;
  unsigned max = 0;
  int dir = 0;
  if (snd_pcm_hw_params_get_rate_min(hw, &min, &dir) < 0) return {};
  if (snd_pcm_hw_params_get_rate_max(hw, &max, &dir) < 0) return {};
  std::vector<unsigned> accepted;
  bool continuous = true;
  auto probe = [&](unsigned rate) {
    if (snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) == 0) {
      accepted.push_back(rate);
    } else {
      continuous = false;
    }
  };
  probe(min);
  for (unsigned rate : kCommonRates) {
    if (rate > min && rate < max) probe(rate);
  }
  if (max != min) probe(max);
  if (continuous) return {RateSpan{min, max}};
  std::vector<RateSpan> spans;
  for (unsigned rate : accepted) spans.push_back(RateSpan{rate, rate});
  return spans;
}

void add_channel_ranges(snd_pcm_t* pcm, snd_pcm_hw_params_t* format_hw, SampleFormat format,
                        std::vector<ConfigRange>& ranges) {
  unsigned min_channels = 0;
  unsigned max_channels = 0;
  if (snd_pcm_hw_params_get_channels_min(format_hw, &min_channels) < 0) return;
  if (snd_pcm_hw_params_get_channels_max(format_hw, &max_channels) < 0) return;
  max_channels = std::min(max_channels, kMaxChannelsListed);
  HwParams hw = new_hw_params();
  if (!hw) return;
  for (unsigned channels = std::max(min_channels, 1u); channels <= max_channels; ++channels) {
    if (snd_pcm_hw_params_test_channels(pcm, format_hw, channels) < 0) continue;
    snd_pcm_hw_params_copy(hw.get(), format_hw);
    if (snd_pcm_hw_params_set_channels(pcm, hw.get(), channels) < 0) continue;
    snd_pcm_uframes_t min_buffer = 0;
    snd_pcm_uframes_t max_buffer = 0;
    snd_pcm_hw_params_get_buffer_size_min(hw.get(), &min_buffer);
    snd_pcm_hw_params_get_buffer_size_max(hw.get(), &max_buffer);
    for (const RateSpan& span : rate_spans(pcm, hw.get())) {
      ranges.push_back(ConfigRange{format, static_cast<std::uint16_t>(channels), span.min,
                                   span.max, min_buffer, max_buffer});
    }
  }
}

struct DeviceQuery {
  std::vector<ConfigRange> ranges;
  std::string error;
};

DeviceQuery query_device() {
  PcmHandle pcm;
  if (std::string error = open_pcm(pcm); !error.empty()) return {{}, error};
  HwParams any = new_hw_params();
  HwParams format_hw = new_hw_params();
  if (!any || !format_hw) return {{}, "snd_pcm_hw_params_malloc failed"};
  if (int err = snd_pcm_hw_params_any(pcm.get(), any.get()); err < 0) {
    return {{}, alsa_failure("snd_pcm_hw_params_any", err)};
  }
  DeviceQuery query;
  for (const FormatMapping& mapping : kFormatMappings) {
    const snd_pcm_format_t encoding = accepted_encoding(pcm.get(), any.get(), mapping.format);
    if (encoding == kNone) continue;
    snd_pcm_hw_params_copy(format_hw.get(), any.get());
    if (snd_pcm_hw_params_set_format(pcm.get(), format_hw.get(), encoding) < 0) continue;
    add_channel_ranges(pcm.get(), format_hw.get(), mapping.format, query.ranges);
  }
  return query;
}

// The description ALSA's name hints give the "default" PCM.
std::optional<std::string> default_description() {
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return std::nullopt;
  std::optional<std::string> description;
  for (void** hint = hints; *hint != nullptr && !description; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    if (name != nullptr && std::strcmp(name, kDeviceName) == 0) {
      if (char* desc = snd_device_name_get_hint(*hint, "DESC"); desc != nullptr) {
        description = desc;
        std::free(desc);
      }
    }
    std::free(name);
  }
  snd_device_name_free_hint(hints);
  return description;
}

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
    case SampleFormat::I32: return std::vector<std::int32_t>(samples);
    case SampleFormat::I16: return std::vector<std::int16_t>(samples);
    case SampleFormat::U16: return std::vector<std::uint16_t>(samples, 0x8000);
    default: return std::vector<float>(samples);
  }
}

struct Geometry {
  unsigned rate = 0;
  snd_pcm_uframes_t period = 0;
  snd_pcm_uframes_t buffer = 0;
};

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
    if (wake_.get() < 0) return std::string("eventfd failed: ") + std::strerror(errno);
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
  enum class Step { kGoOn, kStop };

  void run() {
    pthread_setname_np(pthread_self(), "audio worker");
    raise_priority();
    while (!stop_.load(std::memory_order_acquire)) {
      note_awake();
      if (absent_) {
        absent_ = false;
        if (handle_error(-EPIPE, "absence") == Step::kStop) return;
      }
      if (handle_state() == Step::kStop) return;
      const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
      if (avail < 0) {
        if (handle_error(avail, "snd_pcm_avail_update") == Step::kStop) return;
        continue;
      }
      if (static_cast<snd_pcm_uframes_t>(avail) < geometry_.period) {
        if (wait_for_room() == Step::kStop) return;
        continue;
      }
      if (write_period() == Step::kStop) return;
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
        return Step::kStop;
      case SND_PCM_STATE_XRUN:
        return handle_error(-EPIPE, "snd_pcm_state");
      case SND_PCM_STATE_SUSPENDED:
        return handle_error(-ESTRPIPE, "snd_pcm_state");
      default:
        return Step::kGoOn;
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
        return Step::kGoOn;
      case ENODEV:
        report_stream_error("Device disconnected");
        return Step::kStop;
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
        return Step::kGoOn;
      }
      default:
        report_stream_error(alsa_failure(call, err));
        return pause_briefly();
    }
  }

  Step pause_briefly() {
    pollfd wake{wake_.get(), POLLIN, 0};
    poll(&wake, 1, kRetryPauseMs);
    return stop_.load(std::memory_order_acquire) ? Step::kStop : Step::kGoOn;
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
    if (stop_.load(std::memory_order_acquire)) return Step::kStop;
    if (ready <= 0) return Step::kGoOn;
    unsigned short revents = 0;
    const int err = snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data() + 1,
                                                     static_cast<unsigned>(pcm_fds), &revents);
    if (err < 0) {
      report_stream_error(alsa_failure("snd_pcm_poll_descriptors_revents", err));
      return pause_briefly();
    }
    // POLLERR leaves the PCM in a state that the next round's state check handles.
    return Step::kGoOn;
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
      if (stop_.load(std::memory_order_acquire)) return Step::kStop;
      const snd_pcm_sframes_t written =
          snd_pcm_writei(pcm_.get(), bytes + done * frame_bytes, geometry_.period - done);
      if (written > 0) {
        done += static_cast<snd_pcm_uframes_t>(written);
        continue;
      }
      if (written == 0) {
        if (wait_for_room() == Step::kStop) return Step::kStop;
        if (absent_) return Step::kGoOn;  // the loop reports the underrun first
        continue;
      }
      if (handle_error(written, "snd_pcm_writei") == Step::kStop) return Step::kStop;
    }
    return Step::kGoOn;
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

// ---- Building a stream ------------------------------------------------------------------------

struct HwSetup {
  snd_pcm_format_t encoding = kNone;
  std::string error;
};

// Access, format, rate and channels on freshly reset parameters.
HwSetup set_basic(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const ChosenConfig& config) {
  if (int err = snd_pcm_hw_params_any(pcm, hw); err < 0) {
    return {kNone, alsa_failure("snd_pcm_hw_params_any", err)};
  }
  if (int err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0) {
    return {kNone, alsa_failure("snd_pcm_hw_params_set_access", err)};
  }
  const snd_pcm_format_t encoding = accepted_encoding(pcm, hw, config.format);
  if (encoding == kNone) {
    return {kNone, "unsupported sample format " + std::string(format_name(config.format))};
  }
  if (int err = snd_pcm_hw_params_set_format(pcm, hw, encoding); err < 0) {
    return {kNone, alsa_failure("snd_pcm_hw_params_set_format", err)};
  }
  if (int err = snd_pcm_hw_params_set_rate(pcm, hw, config.rate, 0); err < 0) {
    return {kNone, alsa_failure("snd_pcm_hw_params_set_rate", err)};
  }
  if (int err = snd_pcm_hw_params_set_channels(pcm, hw, config.channels); err < 0) {
    return {kNone, alsa_failure("snd_pcm_hw_params_set_channels", err)};
  }
  return {encoding, {}};
}

std::string set_period_and_buffer(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw,
                                  snd_pcm_uframes_t period) {
  snd_pcm_uframes_t buffer = 2 * period;
  if (int err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer); err < 0) {
    return alsa_failure("snd_pcm_hw_params_set_buffer_size_near", err);
  }
  int dir = 0;
  if (int err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir); err < 0) {
    return alsa_failure("snd_pcm_hw_params_set_period_size_near", err);
  }
  return {};
}

std::string apply_hw(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
  if (int err = snd_pcm_hw_params(pcm, hw); err < 0) {
    return alsa_failure("snd_pcm_hw_params", err);
  }
  return {};
}

std::string set_fixed_geometry(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, std::uint32_t frames) {
  PeriodSpan span;
  snd_pcm_uframes_t value = 0;
  int dir = 0;
  if (int err = snd_pcm_hw_params_get_period_size_min(hw, &value, &dir); err < 0) {
    return alsa_failure("snd_pcm_hw_params_get_period_size_min", err);
  }
  span.min_period = value;
  if (int err = snd_pcm_hw_params_get_period_size_max(hw, &value, &dir); err < 0) {
    return alsa_failure("snd_pcm_hw_params_get_period_size_max", err);
  }
  span.max_period = value;
  if (int err = snd_pcm_hw_params_get_buffer_size_max(hw, &value); err < 0) {
    return alsa_failure("snd_pcm_hw_params_get_buffer_size_max", err);
  }
  span.max_buffer = value;
  if (std::optional<std::string> refused = check_fixed_period(frames, span)) return *refused;
  if (std::string error = set_period_and_buffer(pcm, hw, frames); !error.empty()) return error;
  return apply_hw(pcm, hw);
}

// Lets ALSA pick a period P, then installs period P with a buffer of 2P.
std::string set_default_geometry(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw,
                                 const ChosenConfig& config) {
  if (std::string error = apply_hw(pcm, hw); !error.empty()) return error;
  snd_pcm_uframes_t period = 0;
  int dir = 0;
  if (int err = snd_pcm_hw_params_get_period_size(hw, &period, &dir); err < 0) {
    return alsa_failure("snd_pcm_hw_params_get_period_size", err);
  }
  snd_pcm_hw_free(pcm);
  if (HwSetup setup = set_basic(pcm, hw, config); !setup.error.empty()) return setup.error;
  if (std::string error = set_period_and_buffer(pcm, hw, period); !error.empty()) return error;
  return apply_hw(pcm, hw);
}

std::string set_software(snd_pcm_t* pcm, const Geometry& geometry) {
  snd_pcm_sw_params_t* raw = nullptr;
  if (snd_pcm_sw_params_malloc(&raw) < 0) return "snd_pcm_sw_params_malloc failed";
  const SwParams sw(raw);
  if (int err = snd_pcm_sw_params_current(pcm, sw.get()); err < 0) {
    return alsa_failure("snd_pcm_sw_params_current", err);
  }
  // Playback starts by itself once two periods are queued (the whole buffer by default).
  const snd_pcm_uframes_t threshold = std::min(2 * geometry.period, geometry.buffer);
  if (int err = snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), threshold); err < 0) {
    return alsa_failure("snd_pcm_sw_params_set_start_threshold", err);
  }
  if (int err = snd_pcm_sw_params_set_avail_min(pcm, sw.get(), geometry.period); err < 0) {
    return alsa_failure("snd_pcm_sw_params_set_avail_min", err);
  }
  if (int err = snd_pcm_sw_params_set_tstamp_mode(pcm, sw.get(), SND_PCM_TSTAMP_ENABLE); err < 0) {
    return alsa_failure("snd_pcm_sw_params_set_tstamp_mode", err);
  }
  if (snd_pcm_sw_params_set_tstamp_type(pcm, sw.get(), SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW) < 0) {
    if (int err = snd_pcm_sw_params_set_tstamp_type(pcm, sw.get(), SND_PCM_TSTAMP_TYPE_MONOTONIC);
        err < 0) {
      return alsa_failure("snd_pcm_sw_params_set_tstamp_type", err);
    }
  }
  if (int err = snd_pcm_sw_params(pcm, sw.get()); err < 0) {
    return alsa_failure("snd_pcm_sw_params", err);
  }
  return {};
}

struct Attempt {
  std::unique_ptr<AlsaStream> stream;
  std::string error;
};

Attempt build_stream(const ChosenConfig& config, const BufferRequest& request,
                     std::unique_ptr<RenderState> state) {
  PcmHandle pcm;
  if (std::string error = open_pcm(pcm); !error.empty()) return {nullptr, error};
  HwParams hw = new_hw_params();
  if (!hw) return {nullptr, "snd_pcm_hw_params_malloc failed"};
  const HwSetup setup = set_basic(pcm.get(), hw.get(), config);
  if (!setup.error.empty()) return {nullptr, setup.error};
  const std::string geometry_error =
      request.system_default ? set_default_geometry(pcm.get(), hw.get(), config)
                             : set_fixed_geometry(pcm.get(), hw.get(), request.frames);
  if (!geometry_error.empty()) return {nullptr, geometry_error};

  Geometry geometry;
  geometry.rate = config.rate;
  int dir = 0;
  if (int err = snd_pcm_hw_params_get_period_size(hw.get(), &geometry.period, &dir); err < 0) {
    return {nullptr, alsa_failure("snd_pcm_hw_params_get_period_size", err)};
  }
  if (int err = snd_pcm_hw_params_get_buffer_size(hw.get(), &geometry.buffer); err < 0) {
    return {nullptr, alsa_failure("snd_pcm_hw_params_get_buffer_size", err)};
  }
  if (geometry.period == 0) return {nullptr, "the device granted an empty period"};
  if (std::string error = set_software(pcm.get(), geometry); !error.empty()) {
    return {nullptr, error};
  }
  if (int err = snd_pcm_prepare(pcm.get()); err < 0) {
    return {nullptr, alsa_failure("snd_pcm_prepare", err)};
  }
  const bool swap = snd_pcm_format_big_endian(setup.encoding) == 1;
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
    auto state = std::make_unique<RenderState>(slots, kMixRate / config.rate, measure,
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
