#include "audio_worker.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>

#include "base/program_clock.h"
#include "base/system_error.h"
#include "dsp/denormals.h"
#include "realtime_priority.h"

namespace corvella {
namespace {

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

}  // namespace

AudioWorker::AudioWorker(Device device, std::unique_ptr<RenderState> state, PeriodBuffer buffer,
                         BufferGrowth growth, WorkerReports& reports)
    : reports_(reports),
      pcm_(std::move(device.pcm)),
      changer_(std::move(device.changer)),
      state_(std::move(state)),
      buffer_(std::move(buffer)),
      swap_(device.swap),
      geometry_(device.geometry),
      first_buffer_(static_cast<std::uint32_t>(device.geometry.buffer)),
      growth_(growth),
      channels_(device.channels) {}

AudioWorker::~AudioWorker() {
  if (thread_.joinable()) {
    stop_.store(true, std::memory_order_release);
    wake_.raise();
    thread_.join();
  }
  snd_pcm_drop(pcm_.get());
}

std::string AudioWorker::start() {
  if (!wake_.valid()) return "eventfd failed: " + system_error_text(wake_.error());
  if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PAUSED) {
    if (int err = snd_pcm_pause(pcm_.get(), 0); err < 0) {
      return alsa_failure("snd_pcm_pause", err);
    }
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    return std::string("cannot start the audio worker: ") + error.what();
  }
  return {};
}

void AudioWorker::report(AudioEvent::Kind kind, const char* call, long err) {
  reports_.report(AudioEvent{kind, call, err});
}

// Ends the worker; the watching thread closes the PCM and opens the output again.
AudioWorker::Step AudioWorker::lose_output() {
  report(AudioEvent::Kind::output_lost);
  lost_.store(true, std::memory_order_release);
  reports_.wake();
  return Step::stop;
}

// A recovery that did not bring the device back; too many in a row mean the output is gone.
AudioWorker::Step AudioWorker::recovery_failed() {
  if (++failed_recoveries_ >= kMaxFailedRecoveries) return lose_output();
  return pause_briefly();
}

void AudioWorker::run() {
  pthread_setname_np(pthread_self(), "audio worker");
  raise_to_worker_priority();
  // Silence must not cost more than a voice: subnormal states are flushed to zero.
  const DenormalFlushScope flush_denormals;
  while (!stop_.load(std::memory_order_acquire)) {
    note_awake();
    if (absent_) {
      absent_ = false;
      if (recover_underrun(true) == Step::stop) return;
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
void AudioWorker::note_awake() {
  const auto now = std::chrono::steady_clock::now();
  const auto buffer_time = std::chrono::duration<double>(
      static_cast<double>(geometry_.buffer) / std::max(geometry_.rate, 1u));
  const auto limit = std::max<std::chrono::duration<double>>(kAbsenceLimit, buffer_time);
  if (playing_ && last_awake_ && now - *last_awake_ > limit) absent_ = true;
  last_awake_ = now;
}

AudioWorker::Step AudioWorker::handle_state() {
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

AudioWorker::Step AudioWorker::handle_error(long err, const char* call) {
  switch (-err) {
    case EPIPE:
      return recover_underrun(false);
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

// An underrun is reported and the PCM prepared again, with a larger period when the underruns
// repeat (`after_absence`: the worker itself was away, which a larger buffer would not cover).
AudioWorker::Step AudioWorker::recover_underrun(bool after_absence) {
  report(AudioEvent::Kind::underrun);
  playing_ = false;
  const std::optional<std::uint64_t> buffer =
      growth_.note_underrun(program_clock::now_s(), after_absence);
  if (buffer) {
    if (grow(*buffer) == Step::stop) return Step::stop;
  } else if (int prepared = snd_pcm_prepare(pcm_.get()); prepared < 0) {
    report(AudioEvent::Kind::call_failed, "snd_pcm_prepare", prepared);
    return lose_output();
  }
  // A prepared PCM that fails again before taking a frame has not recovered.
  if (++failed_recoveries_ >= kMaxFailedRecoveries) return lose_output();
  return Step::go_on;
}

// Installs a device buffer of `buffer` frames, asked for as two periods, and says so. When the
// device does not take a larger buffer with a period that the period buffer holds, the
// geometry that played goes back in and the buffer grows no more.
AudioWorker::Step AudioWorker::grow(std::uint64_t buffer) {
  const snd_pcm_uframes_t played = geometry_.buffer;
  const PeriodChanger::Result grown = changer_->install(pcm_.get(), buffer / 2);
  if (!grown.failure && grown.geometry.buffer > played && holds(grown.geometry.period)) {
    geometry_ = grown.geometry;
    growth_.grown(geometry_.buffer);
    AudioEvent event{AudioEvent::Kind::buffer_grown};
    event.buffer = static_cast<std::uint32_t>(geometry_.buffer);
    event.first_buffer = first_buffer_;
    event.rate = geometry_.rate;
    reports_.report(event);
    return Step::go_on;
  }
  growth_.stop();
  if (grown.failure) report(AudioEvent::Kind::call_failed, grown.failure.call, grown.failure.err);
  const PeriodChanger::Result back = changer_->install(pcm_.get(), played / 2);
  if (back.failure) {
    report(AudioEvent::Kind::call_failed, back.failure.call, back.failure.err);
    return lose_output();
  }
  if (!holds(back.geometry.period)) return lose_output();
  geometry_ = back.geometry;
  return Step::go_on;
}

AudioWorker::Step AudioWorker::pause_briefly() {
  wake_.wait(kRetryPauseMs);
  return stop_.load(std::memory_order_acquire) ? Step::stop : Step::go_on;
}

// Some plugins (PipeWire's) keep their poll event raised unless the descriptors are fetched
// again before every poll, so they are fetched each time.
AudioWorker::Step AudioWorker::wait_for_room() {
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

AudioWorker::Step AudioWorker::write_period() {
  return std::visit(
      [this](auto& samples) {
        using Sample = typename std::decay_t<decltype(samples)>::value_type;
        const std::span<Sample> period =
            std::span<Sample>(samples).first(geometry_.period * channels_);
        state_->fill(period);
        if (swap_) swap_bytes(period);
        return write_all(period.data());
      },
      buffer_);
}

AudioWorker::Step AudioWorker::write_all(const void* data) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  const std::size_t frame_bytes = sample_bytes() * channels_;
  snd_pcm_uframes_t done = 0;
  while (done < geometry_.period) {
    if (stop_.load(std::memory_order_acquire)) return Step::stop;
    const snd_pcm_sframes_t written =
        snd_pcm_writei(pcm_.get(), bytes + done * frame_bytes, geometry_.period - done);
    if (written > 0) {
      done += static_cast<snd_pcm_uframes_t>(written);
      reports_.count_written(static_cast<std::uint64_t>(written));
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

bool AudioWorker::holds(snd_pcm_uframes_t period) const {
  const std::size_t room =
      std::visit([](const auto& samples) { return samples.size(); }, buffer_);
  return period > 0 && period * channels_ <= room;
}

std::size_t AudioWorker::sample_bytes() const {
  return std::visit([](const auto& samples) { return sizeof(samples[0]); }, buffer_);
}

}  // namespace corvella
