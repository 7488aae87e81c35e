/*
 * Turns the chosen options into an object that hands out mono float samples on demand. Tone and
 * silence are computed per call, files are decoded in full up front and served from memory, and
 * standard input or a spawned recorder is read from a descriptor as data arrives. A signal handler
 * shares one flag with the descriptor reader, so an interrupted read can tell a stop request from
 * an unrelated signal. The stop handlers have to be installed before that flag can change.
 */
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/system_error.h"
#include "base/unique_fd.h"
#include "failure.h"

extern char** environ;

namespace phone {

namespace {

// A handler may interrupt the program at any instruction, so it only stores to this type, which
// the language allows; the rest of the stop work happens in normal code that polls the flag.
volatile std::sig_atomic_t stop_flag = 0;

void request_stop(int) { stop_flag = 1; }

class ToneSource final : public AudioSource {
 public:
  // The level sets the peak, not the RMS: -20 dBFS gives 10^(-20/20) = 0.1, and 0 dBFS gives full
  // scale 1.0.
  ToneSource(double frequency_hz, double level_dbfs)
      : step_(2.0 * std::numbers::pi * frequency_hz / corvella::kStreamRate),
        amplitude_(std::pow(10.0, level_dbfs / 20.0)) {}

  std::size_t read(std::span<float> out) override {
    for (float& sample : out) {
      sample = static_cast<float>(amplitude_ * std::sin(phase_));
      // The phase carries over between calls, so consecutive blocks join without a jump. Wrapping
      // at 2π keeps it small; an ever-growing phase would lose precision in a long run.
      phase_ = std::fmod(phase_ + step_, 2.0 * std::numbers::pi);
    }
    return out.size();
  }

 private:
  double step_;
  double amplitude_;
  double phase_ = 0.0;
};

class SilenceSource final : public AudioSource {
 public:
  std::size_t read(std::span<float> out) override {
    std::fill(out.begin(), out.end(), 0.0f);
    return out.size();
  }
};

class BufferSource final : public AudioSource {
 public:
  BufferSource(std::vector<float> samples, bool loop) : samples_(std::move(samples)), loop_(loop) {}

  std::size_t read(std::span<float> out) override {
    std::size_t filled = 0;
    // The empty check matters when looping: with no samples the position would be reset forever
    // and nothing copied. With 5 looped samples and room for 12, the passes copy 5, 5 and 2,
    // leaving the position at 2 for the next call.
    while (filled < out.size() && !samples_.empty()) {
      if (position_ == samples_.size()) {
        if (!loop_) {
          break;
        }
        position_ = 0;
      }
      const std::size_t count = std::min(out.size() - filled, samples_.size() - position_);
      std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(position_), count,
                  out.begin() + static_cast<std::ptrdiff_t>(filled));
      position_ += count;
      filled += count;
    }
    return filled;
  }

 private:
  std::vector<float> samples_;
  bool loop_;
  std::size_t position_ = 0;
};

// Interleaved float32 frames from a descriptor (not closed here), mixed down to mono.
class PipeSource : public AudioSource {
 public:
  PipeSource(int fd, unsigned channels) : fd_(fd), channels_(channels) {}

  // Blocks until the whole request is filled, since a pipe may deliver any number of bytes at a
  // time. End of input, an error or a stop request ends it early, and the complete frames gathered
  // so far are still returned. The channel count must be at least 1 because the frame size is a
  // divisor.
  std::size_t read(std::span<float> out) override {
    const std::size_t frame_bytes = 4 * channels_;
    bytes_.resize(out.size() * frame_bytes);
    std::size_t have = 0;
    while (have < bytes_.size()) {
      const ssize_t got = ::read(fd_, bytes_.data() + have, bytes_.size() - have);
      if (got < 0 && errno == EINTR && !stop_requested()) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      have += static_cast<std::size_t>(got);
    }
    // Rounds down, dropping an incomplete last frame: 1001 bytes of stereo input at 8 bytes a
    // frame give 125 frames.
    const std::size_t frames = have / frame_bytes;
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0.0f;
      for (unsigned c = 0; c < channels_; ++c) {
        float value;
        std::memcpy(&value, bytes_.data() + i * frame_bytes + 4 * c, 4);
        sum += value;
      }
      out[i] = sum / static_cast<float>(channels_);
    }
    return frames;
  }
  bool live() const override { return true; }

 private:
  int fd_;
  unsigned channels_;
  std::vector<std::uint8_t> bytes_;
};

// parec on a PulseAudio source, read through a pipe; the recorder is stopped with the source.
class RecorderSource final : public PipeSource {
 public:
  // The base is initialised before the members, so it takes the descriptor number while the
  // parameter still owns it; ownership then moves to the member.
  RecorderSource(corvella::UniqueFd pipe, pid_t pid, unsigned channels)
      : PipeSource(pipe.get(), channels), pipe_(std::move(pipe)), pid_(pid) {}
  ~RecorderSource() override {
    // Closing the read end first means a recorder blocked on a full pipe cannot stay stuck there.
    // The wait after the signal reaps the child, which would otherwise remain a zombie.
    pipe_.reset();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  corvella::UniqueFd pipe_;  // the read end
  pid_t pid_;
};

std::unique_ptr<AudioSource> start_recorder(const std::string& device, unsigned channels) {
  int pipe_fds[2];
  // Close-on-exec keeps the child from inheriting either original end; the copy made onto its
  // standard output does not carry the flag and survives the exec.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    fail("cannot create a pipe: " + corvella::system_error_text(errno));
  }
  corvella::UniqueFd read_end(pipe_fds[0]);
  corvella::UniqueFd write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  const std::string channel_arg = "--channels=" + std::to_string(channels);
  std::vector<std::string> args = {"parec",         "-d",
                                   device,          "--raw",
                                   "--format=float32le", "--rate=48000",
                                   channel_arg,     "--latency-msec=5"};
  // These pointers refer to the strings in args, which must stay unchanged until the spawn call.
  // No shell is involved, so a device name with spaces remains one argument.
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, "parec", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the reader would never see end of input after the
  // recorder exits.
  write_end.reset();
  if (error != 0) {
    fail("cannot start parec: " + corvella::system_error_text(error));
  }
  return std::make_unique<RecorderSource>(std::move(read_end), pid, channels);
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// Walks the chunks after the 12-byte RIFF header, remembering the format until the data chunk
// arrives. A data chunk that comes before any format chunk finds zero channels and is rejected.
std::vector<float> decode_wav(const std::vector<std::uint8_t>& bytes, const std::string& path) {
  std::uint16_t format = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  std::uint32_t rate = 0;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::uint32_t size = le32(&bytes[at + 4]);
    const std::size_t body = at + 8;
    // A declared size may run past the end of the file, so reading is limited to the bytes
    // present.
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && available >= 16) {
      format = le16(&bytes[body]);
      channels = le16(&bytes[body + 2]);
      rate = le32(&bytes[body + 4]);
      bits = le16(&bytes[body + 14]);
      if (format == 0xFFFE && available >= 26) {
        format = le16(&bytes[body + 24]);  // the sub-format of WAVE_FORMAT_EXTENSIBLE
      }
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      const bool is_float = format == 3 && bits == 32;
      const bool is_pcm16 = format == 1 && bits == 16;
      if (channels == 0 || !(is_float || is_pcm16)) {
        fail(path + ": only float32 and PCM16 WAV files are supported");
      }
      if (rate != corvella::kStreamRate) {
        warn(path + " is at " + std::to_string(rate) + " Hz; sent unconverted as 48000 Hz");
      }
      const std::size_t sample_bytes = bits / 8;
      const std::size_t frames = available / (sample_bytes * channels);
      std::vector<float> mono(frames);
      for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) {
          const std::uint8_t* p = &bytes[body + (i * channels + c) * sample_bytes];
          if (is_float) {
            float value;
            std::memcpy(&value, p, 4);
            sum += value;
          } else {
            // Scales to -1.0 up to just under 1.0: -32768 becomes exactly -1.0 and 16384 becomes
            // 0.5.
            sum += static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
          }
        }
        mono[i] = sum / static_cast<float>(channels);
      }
      return mono;
    }
    // Chunks are padded to an even length that the size field leaves out, so a 25-byte body
    // advances by 26.
    at = body + size + (size & 1);
  }
  fail(path + ": no audio data found in the WAV file");
}

std::unique_ptr<AudioSource> open_file(const std::string& path, bool loop) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    fail("cannot read " + path);
  }
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                        std::istreambuf_iterator<char>());
  if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
      std::memcmp(bytes.data() + 8, "WAVE", 4) == 0) {
    return std::make_unique<BufferSource>(decode_wav(bytes, path), loop);
  }
  // Without a RIFF/WAVE header the content is taken as raw mono float32 in host byte order; 10
  // bytes yield 2 samples and the last 2 bytes are ignored.
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return std::make_unique<BufferSource>(std::move(samples), loop);
}

}  // namespace

bool stop_requested() { return stop_flag != 0; }

void install_stop_handlers() {
  struct sigaction action{};
  action.sa_handler = request_stop;  // no SA_RESTART: a blocked read returns at once
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// The channel option affects only the two piped sources; a WAV file brings its own count.
std::unique_ptr<AudioSource> open_source(const Options& options) {
  switch (options.source) {
    case SourceKind::tone:
      return std::make_unique<ToneSource>(options.tone_hz, options.level_dbfs);
    case SourceKind::silence:
      return std::make_unique<SilenceSource>();
    case SourceKind::file:
      return open_file(options.path, options.loop_file);
    case SourceKind::standard_input:
      return std::make_unique<PipeSource>(STDIN_FILENO, options.channels);
    case SourceKind::loopback_monitor:
      return start_recorder(options.path, options.channels);
  }
  fail("no source");
}

}  // namespace phone
