#include "offline/process_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/console.h"
#include "base/number_text.h"
#include "base/system_error.h"
#include "base/unique_fd.h"
#include "base/units.h"
#include "base/write_all.h"
#include "dsp/voice_chain.h"

namespace corvella {

namespace {

constexpr std::size_t kBlockSize = 64;
constexpr std::size_t kHeaderSize = 44;
// The RIFF size field (36 + 4 N) is the first to overflow 32 bits.
constexpr std::uint64_t kMaxSamples = (std::uint64_t{0xFFFFFFFF} - 36) / 4;

// Uninitialised float storage for a whole recording, filled straight from the file. Large
// buffers are aligned to 2 MiB and offered transparent huge pages, so a ten-minute take faults
// in some sixty pages rather than twenty-eight thousand.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  explicit SampleBuffer(std::size_t capacity) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = std::max<std::size_t>(capacity * sizeof(float), 1);
    const std::size_t alignment = bytes >= kHugePage ? kHugePage : alignof(std::max_align_t);
    const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    void* memory = std::aligned_alloc(alignment, rounded);
    if (memory == nullptr) return;
    if (alignment == kHugePage) ::madvise(memory, rounded, MADV_HUGEPAGE);  // only a hint
    data_.reset(static_cast<float*>(memory));
    capacity_ = capacity;
  }
  bool valid() const { return data_ != nullptr; }
  std::size_t capacity() const { return capacity_; }
  float* data() { return data_.get(); }
  char* bytes() { return reinterpret_cast<char*>(data_.get()); }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float[], Free> data_;
  std::size_t capacity_ = 0;
};

enum class ReadOutcome { ok, unreadable, too_long };

struct ReadResult {
  ReadOutcome outcome = ReadOutcome::unreadable;
  SampleBuffer buffer;
  std::size_t sample_count = 0;

  std::span<float> samples() { return {buffer.data(), sample_count}; }
};

// Reads until `bytes` are in or the end of the file; returns the count read, or -1 (errno set).
std::int64_t read_up_to(int fd, char* destination, std::size_t bytes) {
  std::size_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::read(fd, destination + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(done);
}

// A regular file's size is known up front, so the samples are read straight into a buffer of
// exactly the right size, and an input too long for the header is refused before reading.
// A buffer that cannot be had counts as an unreadable input.
ReadResult read_regular(int fd, std::uint64_t file_bytes) {
  ReadResult result;
  if (file_bytes / 4 > kMaxSamples) {
    result.outcome = ReadOutcome::too_long;
    return result;
  }
  const auto wanted_samples = static_cast<std::size_t>(file_bytes / 4);
  result.buffer = SampleBuffer(wanted_samples);
  if (!result.buffer.valid()) return result;
  const std::int64_t got = read_up_to(fd, result.buffer.bytes(), wanted_samples * sizeof(float));
  if (got < 0) return result;
  // A file that shrank while being read is taken as far as it went.
  result.sample_count = static_cast<std::size_t>(got) / 4;
  result.outcome = ReadOutcome::ok;
  return result;
}

// Pipes and devices have no size: grow the buffer until the end of the stream.
ReadResult read_stream(int fd) {
  constexpr std::size_t kMinimumCapacity = 1 << 16;
  ReadResult result;
  std::size_t bytes = 0;
  for (;;) {
    if (bytes == result.buffer.capacity() * sizeof(float)) {
      // One sample past the limit is enough to know the stream is too long.
      SampleBuffer larger(std::min<std::size_t>(
          std::max(kMinimumCapacity, result.buffer.capacity() * 2), kMaxSamples + 1));
      if (!larger.valid()) return result;
      if (bytes > 0) std::memcpy(larger.bytes(), result.buffer.bytes(), bytes);
      result.buffer = std::move(larger);
    }
    const std::size_t room = result.buffer.capacity() * sizeof(float) - bytes;
    const std::int64_t got = read_up_to(fd, result.buffer.bytes() + bytes, room);
    if (got < 0) return result;
    bytes += static_cast<std::size_t>(got);
    if (bytes / 4 > kMaxSamples) {
      result.buffer = SampleBuffer();
      result.outcome = ReadOutcome::too_long;
      return result;
    }
    if (static_cast<std::size_t>(got) < room) break;
  }
  result.sample_count = bytes / 4;
  result.outcome = ReadOutcome::ok;
  return result;
}

ReadResult read_samples(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return {};
  ReadResult result = S_ISREG(info.st_mode)
                          ? read_regular(fd.get(), static_cast<std::uint64_t>(info.st_size))
                          : read_stream(fd.get());
  if constexpr (std::endian::native == std::endian::big) {
    for (float& s : result.samples()) {
      s = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(s)));
    }
  }
  return result;
}

void run_chain(std::span<float> samples, const VoiceSettingsValues& settings) {
  VoiceChain chain;
  std::atomic<float> scratch_peak{0.0f};
  for (std::size_t start = 0; start < samples.size(); start += kBlockSize) {
    scratch_peak.store(0.0f, std::memory_order_relaxed);
    chain.process(samples.subspan(start, std::min(kBlockSize, samples.size() - start)), settings,
                  scratch_peak);
  }
}

void put_u16(std::array<unsigned char, kHeaderSize>& h, std::size_t at, std::uint16_t v) {
  h[at] = static_cast<unsigned char>(v & 0xFF);
  h[at + 1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(std::array<unsigned char, kHeaderSize>& h, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) h[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

void put_tag(std::array<unsigned char, kHeaderSize>& h, std::size_t at, const char (&tag)[5]) {
  std::memcpy(h.data() + at, tag, 4);
}

// Mono 32-bit IEEE float at 48 kHz: the canonical 44-byte header, no other chunks.
std::array<unsigned char, kHeaderSize> wav_header(std::uint32_t sample_count) {
  std::array<unsigned char, kHeaderSize> h{};
  const std::uint32_t data_bytes = 4 * sample_count;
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

// Returns 0 or the errno of the failed write.
int write_bytes(int fd, std::span<const std::uint8_t> bytes) {
  if (write_all(fd, bytes)) return 0;
  return errno != 0 ? errno : EIO;
}

// Writes the header and the samples (converted to little-endian in place); returns 0 or errno.
int write_wav(const std::string& path, std::span<float> samples) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return errno;
  if constexpr (std::endian::native == std::endian::big) {
    for (float& s : samples) {
      s = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<std::uint32_t>(s)));
    }
  }
  const auto header = wav_header(static_cast<std::uint32_t>(samples.size()));
  if (const int error = write_bytes(fd.get(), header)) return error;
  if (const int error = write_bytes(fd.get(), {reinterpret_cast<const std::uint8_t*>(samples.data()),
                                                 samples.size_bytes()})) return error;
  return fd.close();
}

}  // namespace

int process_file(const std::string& input_path, const std::string& output_path,
                 std::optional<float> gain_db) {
  ReadResult input = read_samples(input_path);
  if (input.outcome == ReadOutcome::unreadable) {
    print_err("can't read " + input_path + "\n");
    return 1;
  }
  if (input.outcome == ReadOutcome::too_long) {
    print_err("can't process " + input_path + ": too long for a WAV file (more than " +
                      std::to_string(kMaxSamples) + " samples)\n");
    return 1;
  }

  VoiceSettingsValues settings;
  if (gain_db) settings.volume = *gain_db;
  run_chain(input.samples(), settings);

  if (const int error = write_wav(output_path, input.samples())) {
    print_err("write failed: " + system_error_text(error) + "\n");
    return 1;
  }
  print_out("wrote " + output_path + ": " + std::to_string(input.sample_count) +
                    " samples, volume " + shortest_text(settings.volume) + " dB, gate " +
                    shortest_text(settings.gate) + " dB, level " + shortest_text(settings.level) +
                    "\n");
  return 0;
}

}  // namespace corvella
