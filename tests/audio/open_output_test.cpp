// open_output as heard: plays through ALSA "default" into the test sound server's null sink
// and listens on its monitor. Needs the private PulseAudio of scripts/test-services.sh
// (ALSA_CONFIG_PATH and PULSE_SERVER set); skipped otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/output.h"
#include "singer/slots.h"

extern char** environ;

namespace corvella {
namespace {

bool sound_server_configured() {
  return std::getenv("ALSA_CONFIG_PATH") != nullptr && std::getenv("PULSE_SERVER") != nullptr;
}

#define REQUIRE_SOUND_SERVER()                                                              \
  do {                                                                                     \
    if (!sound_server_configured()) {                                                      \
      GTEST_SKIP() << "no test sound server: run under tests/support/with_sound_server.sh"; \
    }                                                                                      \
  } while (false)

// parec on the null sink's monitor, as 48 kHz stereo float.
class MonitorCapture {
 public:
  MonitorCapture() {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // A short capture latency keeps the null sink from rendering in large blocks, which
    // would starve a 5 ms playback stream.
    const char* argv[] = {"parec",         "-d",           "corvella_null.monitor",
                          "--raw",         "--format=float32le", "--rate=48000",
                          "--channels=2",  "--latency-msec=5",  nullptr};
    if (posix_spawnp(&pid_, "parec", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    fd_ = fds[0];
  }
  MonitorCapture(const MonitorCapture&) = delete;
  MonitorCapture& operator=(const MonitorCapture&) = delete;
  ~MonitorCapture() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool running() const { return pid_ > 0 && fd_ >= 0; }

  // Reads `frames` stereo frames (blocking); returns the left channel.
  std::vector<float> read_left(std::size_t frames) {
    std::vector<float> interleaved(2 * frames);
    auto* bytes = reinterpret_cast<char*>(interleaved.data());
    std::size_t got = 0;
    const std::size_t want = interleaved.size() * sizeof(float);
    while (got < want) {
      const ssize_t n = read(fd_, bytes + got, want - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    std::vector<float> left(got / (2 * sizeof(float)));
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = interleaved[2 * i];
    return left;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::shared_ptr<SlotTable> idle_table() { return std::make_shared<SlotTable>(0, 1200); }

TEST(OpenOutput, OpensDefaultAtFortyEightKilohertzAndPlaysSilenceWithoutSpinning) {
  REQUIRE_SOUND_SERVER();
  MonitorCapture capture;
  ASSERT_TRUE(capture.running());
  OpenedOutput opened = open_output(idle_table(), 128, false);
  ASSERT_NE(opened.stream, nullptr) << opened.error;
  EXPECT_EQ(opened.description, "Default Audio Device @ 48000 Hz, 2 ch, buffer 128 frames");

  const double cpu_before = process_cpu_seconds();
  const std::vector<float> heard = capture.read_left(48000);
  const double cpu_used = process_cpu_seconds() - cpu_before;
  ASSERT_EQ(heard.size(), 48000u);
  for (float v : heard) ASSERT_EQ(v, 0.0f);
  // A worker that polls without sleeping would burn a whole core during that second.
  EXPECT_LT(cpu_used, 0.3) << "CPU seconds used in one second of idle playback";

  const auto before_drop = std::chrono::steady_clock::now();
  opened.stream.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before_drop, std::chrono::milliseconds(500));
}

TEST(OpenOutput, MeasureModePlaysTheClickOnceASecond) {
  REQUIRE_SOUND_SERVER();
  MonitorCapture capture;
  ASSERT_TRUE(capture.running());
  OpenedOutput opened = open_output(idle_table(), 128, true);
  ASSERT_NE(opened.stream, nullptr) << opened.error;
  const std::vector<float> heard = capture.read_left(5 * 48000);
  opened.stream.reset();

  // Onsets of the 1 kHz bursts: the first sample above 0.1 after at least 0.1 s of quiet.
  std::vector<std::size_t> onsets;
  float loudest = 0.0f;
  std::size_t last_loud = 0;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const float a = std::fabs(heard[i]);
    loudest = std::max(loudest, a);
    if (a <= 0.1f) continue;
    if (onsets.empty() || i - last_loud > 4800) onsets.push_back(i);
    last_loud = i;
  }
  EXPECT_NEAR(loudest, 0.5f, 0.01f);
  // A sound server starved of CPU may start the stream late or insert silence after an
  // underrun, which only stretches the distance between clicks. The capture of a loaded
  // machine may lose a few of its own samples (72 seen), which shortens it by as many; a click
  // played twice in a second would be hundreds of milliseconds short.
  ASSERT_GE(onsets.size(), 2u);
  for (std::size_t k = 1; k < onsets.size(); ++k) {
    EXPECT_GE(onsets[k] - onsets[k - 1], 47520u) << k;
  }
}

TEST(OpenOutput, FallsBackToTheSystemDefaultBuffer) {
  REQUIRE_SOUND_SERVER();
  for (std::uint32_t frames : {0u, 50000000u}) {
    SCOPED_TRACE(frames);
    OpenedOutput opened = open_output(idle_table(), frames, false);
    ASSERT_NE(opened.stream, nullptr) << opened.error;
    EXPECT_EQ(opened.description, "Default Audio Device @ 48000 Hz, 2 ch, buffer system default");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(OpenOutput, BrokenAlsaConfigurationIsReported) {
  REQUIRE_SOUND_SERVER();
  const std::string good = std::getenv("ALSA_CONFIG_PATH");
  char path[] = "/tmp/corvella-bad-asound-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path) << "pcm.!default { type \n";
  setenv("ALSA_CONFIG_PATH", path, 1);
  OpenedOutput opened = open_output(idle_table(), 128, false);
  setenv("ALSA_CONFIG_PATH", good.c_str(), 1);
  unlink(path);
  EXPECT_EQ(opened.stream, nullptr);
  EXPECT_EQ(opened.error.rfind("ALSA is not available: ", 0), 0u) << opened.error;
  // With the configuration back, the output opens again.
  OpenedOutput again = open_output(idle_table(), 128, false);
  EXPECT_NE(again.stream, nullptr) << again.error;
}

}  // namespace
}  // namespace corvella
