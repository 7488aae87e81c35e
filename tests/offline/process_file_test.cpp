/*
 * Runs process_file on regular files, named pipes, sparse files and a device, and checks its
 * status, its printed lines and the bytes it leaves. Most tests write raw little-endian floats
 * into a temporary directory, call run(), which captures both output streams, and then read the
 * result back. The expected samples come from chain_output(), which puts the same input through
 * VoiceChain directly, so the tests pin the file path to the chain and not to stored numbers.
 * Where a pipe is used, a helper thread holds its other end while run() works.
 */
#include "offline/process_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "dsp/denormals.h"
#include "dsp/voice_chain.h"

namespace corvella {
namespace {

namespace fs = std::filesystem;

// Owns one uniquely named directory and deletes it with all its contents at the end of the scope,
// so a test or loop pass starts without files from another.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string, and path_ can be set only
    // after the call.
    std::string pattern = (fs::temp_directory_path() / "corvella-offline-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The overload with an error code is used because a destructor must not throw; a failed
    // clean-up is ignored.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

using Bytes = std::vector<unsigned char>;

// The stream is a temporary, so it is flushed and closed before the function returns and the file
// can be read at once. On a named pipe the open waits for a reader, which is why the pipe tests
// call this from a thread.
void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Reads until end of file; on a named pipe that comes when the writing side has closed. A file
// that can't be opened gives an empty vector, the same as an empty file.
Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Shifting the bit pattern fixes the byte order whatever the host uses: 1.0f is 0x3F800000 and
// becomes 00 00 80 3F.
Bytes le_bytes(const std::vector<float>& samples) {
  Bytes out;
  for (float s : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(s);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(bits >> (8 * i)));
  }
  return out;
}

// The reverse of le_bytes() for what follows the 44-byte header. One to three bytes left at the
// end are dropped, and a file with no data gives no samples.
std::vector<float> wav_samples(const Bytes& wav) {
  std::vector<float> out;
  for (std::size_t i = 44; i + 4 <= wav.size(); i += 4) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) bits |= static_cast<std::uint32_t>(wav[i + k]) << (8 * k);
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

// The caller must make sure that at + 3 is inside the vector. The top byte is made unsigned before
// the shift, since a byte of 0x80 or more shifted by 24 doesn't fit an int.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Both captures are ended before returning, as gtest allows one capture per stream at a time and
// tests call this repeatedly. A test passes max_samples to reach the length limit with a small
// input.
Outcome run(const std::string& in, const std::string& out, std::optional<float> gain = {},
            std::uint64_t max_samples = kMaxWavSamples) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = process_file(in, out, gain, max_samples);
  std::string err = testing::internal::GetCapturedStderr();
  return Outcome{status, testing::internal::GetCapturedStdout(), std::move(err)};
}

// Gives n samples at 48 kHz: a 190 Hz tone with two harmonics, on for 0.25 s of every 0.35 s, over
// a constant faint 50 Hz tone. The gaps make the chain handle both loud and quiet stretches. The
// sum can't exceed 0.4 * 1.6 + 0.01 = 0.65, so the input itself stays within full scale.
std::vector<float> voice_like(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    const double syllable = std::fmod(t, 0.35) < 0.25 ? 1.0 : 0.0;
    const double v = std::sin(2 * std::numbers::pi * 190.0 * t) +
                     0.4 * std::sin(2 * std::numbers::pi * 380.0 * t) +
                     0.2 * std::sin(2 * std::numbers::pi * 570.0 * t);
    out[i] =
        static_cast<float>(0.4 * syllable * v + 0.01 * std::sin(2 * std::numbers::pi * 50.0 * t));
  }
  return out;
}

// The chain alone, one sample at a time, with the offline settings; subnormals are flushed as
// the offline path flushes them unless `flush` is false.
std::vector<float> chain_output(std::vector<float> samples, float volume, bool flush = true) {
  // Held in an optional so that the scope, once entered, lasts until the function returns and
  // covers the whole loop.
  std::optional<DenormalFlushScope> flush_denormals;
  if (flush) flush_denormals.emplace();
  VoiceChain chain;
  VoiceSettingsValues settings;
  settings.volume = volume;
  std::atomic<float> peak{0.0f};
  // One chain object sees all the samples in order, so the state it builds up carries over from
  // call to call.
  for (float& s : samples) chain.process(std::span<float>(&s, 1), settings, peak);
  return samples;
}

// Tests with samples reuse the parts that don't depend on the length, bytes 0 to 3 and 8 to 39,
// and check the sizes at 4 and 40 on their own.
const Bytes kEmptyWavHeader = {'R', 'I', 'F',  'F',  36,  0,   0,    0,    'W',  'A', 'V',
                               'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,    3,   0,
                               1,   0,   0x80, 0xBB, 0,   0,   0x00, 0xEE, 0x02, 0,   4,
                               0,   32,  0,    'd',  'a', 't', 'a',  0,    0,    0,   0};

TEST(ProcessFile, EmptyInputGivesHeaderOnlyWav) {
  TempDir dir;
  write_bytes(dir / "in.raw", {});
  const Outcome r = run(dir / "in.raw", dir / "out.wav");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "wrote " + (dir / "out.wav") + ": 0 samples, volume 6 dB, gate -50 dB, level 0.6\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_bytes(dir / "out.wav"), kEmptyWavHeader);
}

TEST(ProcessFile, TrailingPartialSampleIsIgnored) {
  TempDir dir;
  Bytes input = le_bytes({0.25f, -0.5f});
  input.push_back(0xAB);
  input.push_back(0xCD);
  write_bytes(dir / "in.raw", input);
  const Outcome r = run(dir / "in.raw", dir / "out.wav");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "wrote " + (dir / "out.wav") + ": 2 samples, volume 6 dB, gate -50 dB, level 0.6\n");
  const Bytes wav = read_bytes(dir / "out.wav");
  // Ten input bytes hold two whole samples, so the file is 44 + 2 * 4 = 52 bytes, with 36 + 8 = 44
  // in the first size field and 8 in the second.
  ASSERT_EQ(wav.size(), 52u);
  EXPECT_TRUE(std::equal(wav.begin(), wav.begin() + 4, kEmptyWavHeader.begin()));
  EXPECT_EQ(u32_at(wav, 4), 44u);
  EXPECT_TRUE(std::equal(wav.begin() + 8, wav.begin() + 40, kEmptyWavHeader.begin() + 8));
  EXPECT_EQ(u32_at(wav, 40), 8u);
  EXPECT_EQ(wav_samples(wav), chain_output({0.25f, -0.5f}, 6.0f));
}

// The file holds exactly what the chain makes of the samples, whatever the block split, with the
// volume from the gain option when given.
TEST(ProcessFile, OutputIsTheChainAppliedToTheRecording) {
  struct Case {
    std::optional<float> gain;
    float volume;
    const char* shown;
  };
  const auto input = voice_like(48000 * 2 + 37);
  for (const Case c : {Case{{}, 6.0f, "6"}, Case{12.0f, 12.0f, "12"}, Case{-3.5f, -3.5f, "-3.5"},
                       Case{0.1f, 0.1f, "0.1"}}) {
    TempDir dir;
    write_bytes(dir / "in.raw", le_bytes(input));
    const Outcome r = run(dir / "in.raw", dir / "out.wav", c.gain);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "wrote " + (dir / "out.wav") + ": 96037 samples, volume " + c.shown +
                         " dB, gate -50 dB, level 0.6\n");
    const Bytes wav = read_bytes(dir / "out.wav");
    ASSERT_EQ(wav.size(), 44u + 4u * input.size());
    EXPECT_EQ(u32_at(wav, 4), 36u + 4u * input.size());
    EXPECT_EQ(u32_at(wav, 40), 4u * input.size());
    const auto samples = wav_samples(wav);
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 would count as different,
    // and equal NaN patterns as the same.
    EXPECT_EQ(le_bytes(samples), le_bytes(chain_output(input, c.volume))) << "volume " << c.shown;
    for (float s : samples) ASSERT_LE(std::fabs(s), 1.0f);
  }
}

TEST(ProcessFile, CorruptSamplesComeOutFiniteWithinFullScale) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  auto input = voice_like(48000);
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(),  kInf, -kInf, 3e38f, -3e38f,
                       std::numeric_limits<float>::denorm_min(), 1e20f};
  // The seven values land at 1000, 4000 and so on up to 19000, so there are ordinary samples after
  // each one that would show a lasting effect on the chain's state.
  for (std::size_t k = 0; k < std::size(bad); ++k) input[1000 + 3000 * k] = bad[k];
  TempDir dir;
  write_bytes(dir / "in.raw", le_bytes(input));
  ASSERT_EQ(run(dir / "in.raw", dir / "out.wav", 36.0f).status, 0);
  const auto samples = wav_samples(read_bytes(dir / "out.wav"));
  ASSERT_EQ(samples.size(), input.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_TRUE(std::isfinite(samples[i]) && std::fabs(samples[i]) <= 1.0f) << "sample " << i;
  }
}

TEST(ProcessFile, RerunReplacesTheOutputWithIdenticalBytes) {
  TempDir dir;
  write_bytes(dir / "in.raw", le_bytes(voice_like(30000)));
  write_bytes(dir / "out.wav", Bytes(500000, 0x5A));  // longer than the result: must be cut
  ASSERT_EQ(run(dir / "in.raw", dir / "out.wav").status, 0);
  const Bytes first = read_bytes(dir / "out.wav");
  EXPECT_EQ(first.size(), 44u + 4u * 30000u);
  ASSERT_EQ(run(dir / "in.raw", dir / "out.wav").status, 0);
  EXPECT_EQ(read_bytes(dir / "out.wav"), first);
}

// Input and output are the same path, so samples overwritten before they were read would change
// the later results.
TEST(ProcessFile, OutputMayReplaceItsOwnInput) {
  TempDir dir;
  const auto input = voice_like(150001);  // more than two chunks of reading
  write_bytes(dir / "take.raw", le_bytes(input));
  ASSERT_EQ(run(dir / "take.raw", dir / "take.raw").status, 0);
  EXPECT_EQ(wav_samples(read_bytes(dir / "take.raw")), chain_output(input, 6.0f));
}

TEST(ProcessFile, NewFileIsCreatedWithMode0666LessTheUmask) {
  // A mask of 0 must give 0666 and 027 must give 0640. The umask belongs to the whole process, so
  // it is put back straight after the run, before an assertion can leave the test.
  for (const mode_t mask : {mode_t{0}, mode_t{027}}) {
    TempDir dir;
    write_bytes(dir / "in.raw", {});
    const mode_t saved = ::umask(mask);
    const Outcome r = run(dir / "in.raw", dir / "out.wav");
    ::umask(saved);
    ASSERT_EQ(r.status, 0);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "out.wav").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  }
}

TEST(ProcessFile, UnreadableInputIsReportedAndWritesNothing) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  // A directory exists but has no bytes to read, and it must give the same message as a missing
  // file.
  for (const std::string& in : {dir / "missing.raw", dir / "folder"}) {
    const Outcome r = run(in, dir / "out.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "can't read " + in + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
  }
}

TEST(ProcessFile, UnwritableOutputIsReportedWithTheSystemError) {
  TempDir dir;
  write_bytes(dir / "in.raw", le_bytes(voice_like(100)));
  fs::create_directory(dir / "folder");
  struct Case {
    std::string out;
    std::string err;
  };
  // The first two outputs can't be opened for writing. /dev/full can, but a write to it fails for
  // lack of space, so an error after the open is covered too.
  for (const Case& c :
       {Case{dir / "no-such-dir/out.wav", "write failed: No such file or directory (os error 2)\n"},
        Case{dir / "folder", "write failed: Is a directory (os error 21)\n"},
        Case{"/dev/full", "write failed: No space left on device (os error 28)\n"}}) {
    const Outcome r = run(dir / "in.raw", c.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// 36 + 4 N must fit the 32-bit RIFF size: 1073741814 samples is the most a WAV header can
// describe. Sparse files give the sizes without the disk space.
TEST(ProcessFile, InputTooLongForTheHeaderIsRefusedBeforeReading) {
  // With 1073741815 samples, 36 + 4 N is exactly 2^32, one past the largest 32-bit value. With
  // 2^30 samples the data size alone is 2^32, which would wrap to 0 in 32 bits and look like an
  // empty input.
  for (const std::uint64_t samples : {std::uint64_t{1073741815}, std::uint64_t{1} << 30}) {
    TempDir dir;
    {
      const int fd = ::open((dir / "huge.raw").c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(samples * 4 + 2)), 0);
      ::close(fd);
    }
    const Outcome r = run(dir / "huge.raw", dir / "out.wav");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "can't process " + (dir / "huge.raw") +
                         ": too long for a WAV file (more than 1073741814 samples)\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
  }
}

// Flushing subnormals changes nothing that matters for a real voice: the file stays within
// 2e-5 of the chain run without the flush.
TEST(ProcessFile, FlushedSubnormalsLeaveAVoiceWithinTolerance) {
  const auto input = voice_like(48000 * 3);
  TempDir dir;
  write_bytes(dir / "in.raw", le_bytes(input));
  ASSERT_EQ(run(dir / "in.raw", dir / "out.wav").status, 0);
  const auto samples = wav_samples(read_bytes(dir / "out.wav"));
  const auto unflushed = chain_output(input, 6.0f, false);
  ASSERT_EQ(samples.size(), unflushed.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_NEAR(samples[i], unflushed[i], 2e-5f) << "sample " << i;
  }
}

// Both ends of a run may be a pipe: a named pipe stands for a shell pipe or /dev/stdin. Each
// case gives the same bytes as a regular file in and out: the header is written first when
// the input's length is known, fixed by seeking back when the output can seek, and otherwise
// made after the samples have waited in a scratch file.
TEST(ProcessFile, PipesGiveTheSameBytesAsFiles) {
  TempDir dir;
  const auto input = voice_like(150001);
  Bytes bytes = le_bytes(input);
  bytes.push_back(0x11);  // a trailing partial sample
  write_bytes(dir / "in.raw", bytes);
  ASSERT_EQ(run(dir / "in.raw", dir / "file.wav").status, 0);
  const Bytes expected = read_bytes(dir / "file.wav");
  ASSERT_EQ(expected.size(), 44u + 4u * 150001u);
  ASSERT_EQ(::mkfifo((dir / "in.pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "out.pipe").c_str(), 0600), 0);

  struct Case {
    bool pipe_in;
    bool pipe_out;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.pipe_in ? "pipe" : "file") + " to " + (c.pipe_out ? "pipe" : "file"));
    const std::string in = c.pipe_in ? dir / "in.pipe" : dir / "in.raw";
    const std::string out = c.pipe_out ? dir / "out.pipe" : dir / "out.wav";
    // Opening one end of a named pipe waits for the other end, and the 600005 input bytes are more
    // than a pipe holds by default, so the far ends must run beside run(). The reader is joined
    // before piped is looked at, since its thread assigns it.
    std::thread writer;
    if (c.pipe_in) writer = std::thread([&] { write_bytes(in, bytes); });
    Bytes piped;
    std::thread reader;
    if (c.pipe_out) reader = std::thread([&] { piped = read_bytes(out); });
    const Outcome r = run(in, out);
    if (writer.joinable()) writer.join();
    if (reader.joinable()) reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + out + ": 150001 samples, volume 6 dB, gate -50 dB, level 0.6\n");
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print both files in full.
    EXPECT_TRUE((c.pipe_out ? piped : read_bytes(out)) == expected);
  }
}

// An input longer than the limit is refused before anything is written when its size is known;
// a pipe's length shows only while it is read, and then nothing half-valid is left: a file the
// run created is removed, an existing file emptied, and a pipe gets no byte at all.
TEST(ProcessFile, InputTooLongIsRefusedWithoutAPartialOutput) {
  constexpr std::uint64_t kLimit = 100000;
  const std::string refused = ": too long for a WAV file (more than 100000 samples)\n";
  TempDir dir;
  const Bytes bytes = le_bytes(voice_like(kLimit + 1));
  write_bytes(dir / "in.raw", bytes);
  ASSERT_EQ(::mkfifo((dir / "in.pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "out.pipe").c_str(), 0600), 0);

  struct Case {
    bool pipe_in;
    std::string out;
    bool existing;
  };
  // The input is one sample over the limit in each case. The second case names the input as its
  // own output, so an output emptied too early would destroy the recording.
  for (const Case& c : {Case{false, dir / "new.wav", false}, Case{false, dir / "in.raw", true},
                        Case{true, dir / "new.wav", false}, Case{true, dir / "old.wav", true},
                        Case{true, dir / "out.pipe", false}}) {
    SCOPED_TRACE((c.pipe_in ? "pipe to " : "file to ") + c.out);
    // Filler makes an emptied file differ from one left alone; in.raw is skipped because it
    // already holds the input.
    if (c.existing && c.out != dir / "in.raw") write_bytes(c.out, Bytes(1000, 0x5A));
    const std::string in = c.pipe_in ? dir / "in.pipe" : dir / "in.raw";
    std::thread writer;
    if (c.pipe_in) writer = std::thread([&] { write_bytes(in, bytes); });
    // Starts with one byte so that an empty vector later proves the reader ran to the end and
    // received nothing.
    Bytes piped{1};
    std::thread reader;
    const bool pipe_out = c.out == dir / "out.pipe";
    if (pipe_out) reader = std::thread([&] { piped = read_bytes(c.out); });
    const Outcome r = run(in, c.out, std::nullopt, kLimit);
    if (writer.joinable()) writer.join();
    if (pipe_out) {
      reader.join();  // the pipe was opened and closed again without a byte
      EXPECT_TRUE(piped.empty());
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "can't process " + in + refused);
    EXPECT_EQ(r.out, "");
    if (c.out == dir / "in.raw") {
      EXPECT_EQ(read_bytes(c.out), bytes);  // refused up front: the input is untouched
    } else if (c.existing) {
      EXPECT_TRUE(read_bytes(c.out).empty());
    } else if (!pipe_out) {
      EXPECT_FALSE(fs::exists(c.out));
    }
  }
}

// At the limit exactly the input is still taken, also from a pipe.
TEST(ProcessFile, InputAtTheLimitIsTaken) {
  TempDir dir;
  const Bytes bytes = le_bytes(voice_like(1000));
  ASSERT_EQ(::mkfifo((dir / "in.pipe").c_str(), 0600), 0);
  std::thread writer([&] { write_bytes(dir / "in.pipe", bytes); });
  // The limit is inclusive: 1000 samples pass with a limit of 1000, though a pipe doesn't tell its
  // length in advance.
  const Outcome r = run(dir / "in.pipe", dir / "out.wav", std::nullopt, 1000);
  writer.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_bytes(dir / "out.wav").size(), 44u + 4000u);
}

}  // namespace
}  // namespace corvella
