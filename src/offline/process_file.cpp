#include "offline/process_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/console.h"
#include "base/number_text.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "base/units.h"
#include "base/write_all.h"
#include "dsp/denormals.h"
#include "dsp/voice_chain.h"

namespace corvella {

namespace {

constexpr std::size_t kBlockSize = 64;
constexpr std::size_t kHeaderSize = 44;
// Samples read, processed and written per round (256 KiB): the whole working memory.
constexpr std::size_t kChunkSamples = std::size_t{1} << 16;
static_assert(kChunkSamples % kBlockSize == 0, "chunks hold whole blocks");

using WavHeader = std::array<unsigned char, kHeaderSize>;

void put_u16(WavHeader& h, std::size_t at, std::uint16_t v) {
  h[at] = static_cast<unsigned char>(v & 0xFF);
  h[at + 1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(WavHeader& h, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_tag(WavHeader& h, std::size_t at, const char (&tag)[5]) {
  std::memcpy(h.data() + at, tag, 4);
}

// Mono 32-bit IEEE float at 48 kHz: the canonical 44-byte header, no other chunks.
WavHeader wav_header(std::uint64_t sample_count) {
  WavHeader h{};
  const auto data_bytes = static_cast<std::uint32_t>(4 * sample_count);
  put_tag(h, 0, "RIFF");
  put_u32(h, 4, 36 + data_bytes);
  put_tag(h, 8, "WAVE");
  put_tag(h, 12, "fmt ");
  put_u32(h, 16, 16);
  put_u16(h, 20, 3);  // IEEE float
  put_u16(h, 22, 1);  // channels
  put_u32(h, 24, kStreamRate);
  put_u32(h, 28, kStreamRate * 4);
  put_u16(h, 32, 4);
  put_u16(h, 34, 32);
  put_tag(h, 36, "data");
  put_u32(h, 40, data_bytes);
  return h;
}

// Recording and WAV file both hold little-endian floats: a swap on big-endian hosts only.
void swap_on_big_endian(std::span<float> samples) {
  if constexpr (std::endian::native == std::endian::big) {
    for (float& s : samples) {
      s = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(s)));
    }
  }
}

std::span<const std::uint8_t> bytes_of(std::span<const float> samples) {
  return {reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()};
}

// Reads until `bytes` are in or the end of the input; returns the count read, or -1 (errno set).
std::int64_t read_up_to(int fd, void* destination, std::size_t bytes) {
  auto* next = static_cast<char*>(destination);
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::read(fd, next + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

enum class Failure { none, unreadable, too_long, write_failed };

struct Outcome {
  Failure failure = Failure::none;
  int error = 0;  // the errno of a failed write
};

Outcome write_failure(int error) { return {Failure::write_failed, error != 0 ? error : EIO}; }

Outcome write_bytes(int fd, std::span<const std::uint8_t> bytes) {
  if (write_all(fd, bytes)) return {};
  return write_failure(errno);
}

struct Input {
  UniqueFd fd;
  struct stat info {};
  // A regular file's length in whole samples; pipes and devices tell only at their end.
  std::optional<std::uint64_t> known_samples;
};

bool open_input(const std::string& path, Input& input) {
  input.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.fd.valid() || ::fstat(input.fd.get(), &input.info) != 0 ||
      S_ISDIR(input.info.st_mode)) {
    return false;
  }
  if (S_ISREG(input.info.st_mode)) {
    input.known_samples = static_cast<std::uint64_t>(input.info.st_size) / 4;
    ::posix_fadvise(input.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint
  }
  return true;
}

// True when `path` names the very file being read: writing to it directly would overwrite
// samples before they are read.
bool is_same_file(const struct stat& input, const std::string& path) {
  struct stat output {};
  return ::stat(path.c_str(), &output) == 0 && output.st_dev == input.st_dev &&
         output.st_ino == input.st_ino;
}

// The WAV file being written. Unless the run keeps it, it is taken back on destruction: a file
// the run created is removed and an existing regular file is cut to nothing, so that a failed
// run leaves no half-valid WAV file behind.
class Output {
 public:
  explicit Output(std::string path) : path_(std::move(path)) {}
  ~Output() {
    if (kept_) return;
    if (fd_.valid() && regular_) ::ftruncate(fd_.get(), 0);
    if (created_) ::unlink(path_.c_str());
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Creates the file, or truncates an existing one (mode 0666 less the umask): 0 or errno.
  int open() {
    fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    created_ = fd_.valid();
    if (!created_ && errno == EEXIST) {
      fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    }
    if (!fd_.valid()) return errno;
    struct stat info {};
    struct stat out {};
    const bool known = ::fstat(fd_.get(), &info) == 0;
    regular_ = known && S_ISREG(info.st_mode);
    seekable_ = ::lseek(fd_.get(), 0, SEEK_CUR) >= 0;
    standard_output_ = known && ::fstat(STDOUT_FILENO, &out) == 0 &&
                       out.st_dev == info.st_dev && out.st_ino == info.st_ino;
    return 0;
  }
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  // Pipes, sockets and terminals cannot go back to fix the header.
  bool seekable() const { return seekable_; }
  // The WAV file goes to our own standard output (/dev/stdout, /proc/self/fd/1, ...).
  bool is_standard_output() const { return standard_output_; }

  Outcome rewrite_header(std::uint64_t sample_count) const {
    const WavHeader header = wav_header(sample_count);
    if (::pwrite(fd_.get(), header.data(), header.size(), 0) == static_cast<ssize_t>(kHeaderSize)) {
      return {};
    }
    return write_failure(errno);
  }

  // Closes the file (a late write error shows here) and keeps it on success.
  Outcome finish() {
    if (const int error = fd_.close()) return write_failure(error);
    kept_ = true;
    return {};
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool created_ = false;
  bool regular_ = false;
  bool seekable_ = false;
  bool standard_output_ = false;
  bool kept_ = false;
};

// An unnamed scratch file in `directory` for the processed samples, when the output cannot
// take them as they come: invalid (errno set) when none can be made.
UniqueFd open_spool(const std::filesystem::path& directory) {
  UniqueFd spool(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (spool.valid()) return spool;
  // Without O_TMPFILE support in that file system: a named file, unlinked at once.
  std::string pattern = (directory / ".corvella-process-XXXXXX").string();
  spool = UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (spool.valid()) ::unlink(pattern.c_str());
  return spool;
}

std::filesystem::path spool_directory(const std::string& output_path, bool beside_output) {
  if (beside_output) {
    // The output replaces its own input: the scratch copy lives on the same file system.
    const std::filesystem::path parent = std::filesystem::path(output_path).parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
  }
  std::error_code error;
  std::filesystem::path directory = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : directory;
}

// Reads the recording chunk by chunk (a regular file up to its length when the run started),
// runs each through the chain in 64-sample blocks and writes it to `out`. Trailing bytes that
// make no whole sample are ignored.
Outcome stream_samples(const Input& input, int out, const VoiceSettingsValues& settings,
                       std::uint64_t max_samples, std::uint64_t& count) {
  std::vector<float> chunk(kChunkSamples);
  VoiceChain chain;
  std::atomic<float> scratch_peak{0.0f};
  count = 0;
  for (;;) {
    std::size_t wanted = kChunkSamples;
    if (input.known_samples) {
      wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, *input.known_samples - count));
      if (wanted == 0) break;
    }
    const std::int64_t got = read_up_to(input.fd.get(), chunk.data(), wanted * sizeof(float));
    if (got < 0) return {Failure::unreadable, errno};
    const std::size_t samples = static_cast<std::size_t>(got) / sizeof(float);
    if (count + samples > max_samples) return {Failure::too_long, 0};
    const std::span<float> block_run(chunk.data(), samples);
    swap_on_big_endian(block_run);
    for (std::size_t start = 0; start < samples; start += kBlockSize) {
      scratch_peak.store(0.0f, std::memory_order_relaxed);
      chain.process(block_run.subspan(start, std::min(kBlockSize, samples - start)), settings,
                    scratch_peak);
    }
    swap_on_big_endian(block_run);
    if (const Outcome written = write_bytes(out, bytes_of(block_run));
        written.failure != Failure::none) {
      return written;
    }
    count += samples;
    if (static_cast<std::size_t>(got) < wanted * sizeof(float)) break;  // the end of the input
  }
  return {};
}

// Copies the spooled samples after the header into the output.
Outcome copy_spool(int spool, int out) {
  if (::lseek(spool, 0, SEEK_SET) != 0) return write_failure(errno);
  std::vector<std::uint8_t> buffer(kChunkSamples * sizeof(float));
  for (;;) {
    const std::int64_t got = read_up_to(spool, buffer.data(), buffer.size());
    if (got < 0) return write_failure(errno);
    if (got == 0) return {};
    if (const Outcome written =
            write_bytes(out, std::span(buffer).first(static_cast<std::size_t>(got)));
        written.failure != Failure::none) {
      return written;
    }
  }
}

// Everything after the input is open and known not to be too long.
//
// The header goes first whenever it can be fixed later or is known now: a regular input's
// sample count is known up front, and a seekable output gets its size fields rewritten at the
// end. Only an input of unknown length into an output that cannot seek (or an output that is
// the input itself) goes through the scratch file, so the header can carry the final count.
// Either way the output holds the same bytes.
Outcome write_wav(const Input& input, Output& output, const std::string& output_path,
                  const VoiceSettingsValues& settings, std::uint64_t max_samples,
                  std::uint64_t& count) {
  const bool replaces_input = is_same_file(input.info, output_path);
  if (!replaces_input) {
    if (const int error = output.open()) return write_failure(error);
  }
  const bool direct = !replaces_input && (input.known_samples || output.seekable());
  if (direct) {
    const WavHeader header = wav_header(input.known_samples.value_or(0));
    if (const Outcome written = write_bytes(output.fd(), header);
        written.failure != Failure::none) {
      return written;
    }
    if (const Outcome streamed = stream_samples(input, output.fd(), settings, max_samples, count);
        streamed.failure != Failure::none) {
      return streamed;
    }
    if (input.known_samples == count) return output.finish();
    // A regular file that shrank while being read: the promise in the header no longer holds.
    if (!output.seekable()) return {Failure::unreadable, 0};
    if (const Outcome fixed = output.rewrite_header(count); fixed.failure != Failure::none) {
      return fixed;
    }
    return output.finish();
  }

  const UniqueFd spool = open_spool(spool_directory(output_path, replaces_input));
  if (!spool.valid()) return write_failure(errno);
  if (const Outcome streamed = stream_samples(input, spool.get(), settings, max_samples, count);
      streamed.failure != Failure::none) {
    return streamed;
  }
  if (!output.is_open()) {
    if (const int error = output.open()) return write_failure(error);
  }
  if (const Outcome written = write_bytes(output.fd(), wav_header(count));
      written.failure != Failure::none) {
    return written;
  }
  if (const Outcome copied = copy_spool(spool.get(), output.fd());
      copied.failure != Failure::none) {
    return copied;
  }
  return output.finish();
}

void report_too_long(const std::string& input_path, std::uint64_t max_samples) {
  print_err("can't process " + input_path + ": too long for a WAV file (more than " +
            std::to_string(max_samples) + " samples)\n");
}

}  // namespace

int process_file(const std::string& input_path, const std::string& output_path,
                 std::optional<float> gain_db, std::uint64_t max_samples) {
  Input input;
  if (!open_input(input_path, input)) {
    print_err("can't read " + input_path + "\n");
    return 1;
  }
  if (input.known_samples && *input.known_samples > max_samples) {
    report_too_long(input_path, max_samples);
    return 1;
  }

  VoiceSettingsValues settings;
  if (gain_db) settings.volume = *gain_db;
  const DenormalFlushScope flush_denormals;
  Output output(output_path);
  std::uint64_t count = 0;
  const Outcome outcome = write_wav(input, output, output_path, settings, max_samples, count);
  switch (outcome.failure) {
    case Failure::none:
      break;
    case Failure::unreadable:
      print_err("can't read " + input_path + "\n");
      return 1;
    case Failure::too_long:
      report_too_long(input_path, max_samples);
      return 1;
    case Failure::write_failed:
      print_err("write failed: " + system_error_text(outcome.error) + "\n");
      return 1;
  }
  const std::string line = "wrote " + output_path + ": " + std::to_string(count) +
                           " samples, volume " + shortest_text(settings.volume) + " dB, gate " +
                           shortest_text(settings.gate) + " dB, level " +
                           shortest_text(settings.level) + "\n";
  // Written after the WAV file's last byte, the line would become part of it.
  if (output.is_standard_output()) {
    print_err(line);
  } else {
    print_out(line);
  }
  return 0;
}

}  // namespace corvella
