// The microphones' latency on a real PipeWire server: from the audio worker's block to a
// capturing client. This program plays both ends. A writer thread stands in for the audio
// worker: every 128 frames (on the monotonic clock, which the server's timer follows too) it
// writes a block into the singers' rings, now and then with a click on its first frame. A
// capture stream on "corvella_singer_1", as pw-record opens it, asks the graph for a quantum
// and notes when each click reaches its process callback. The latency of a click is that
// moment less the moment its block was written; the goal is at most one quantum + 5 ms.
// Each latency is also split at the start of the graph cycle that carried the click: before
// it, the click waited in the rings (what the microphones decide); after it, the kernel woke
// the graph's threads (on a virtual machine a wake-up alone can be 5 ms late).
//
//   mics_latency [--quantum FRAMES] [--clicks N]    (bench/mics_latency.sh runs it in a rig)
//   MICS_LATENCY_EACH=1 also prints every click's latency in the order heard.
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <sched.h>
#include <spa/param/audio/format-utils.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mics/microphones.h"
#include "mics/voice_taps.h"

namespace {

using corvella::VoiceTaps;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 128;        // the audio worker's period
constexpr std::size_t kClickEvery = 94;    // blocks: about four clicks a second
constexpr float kClickThreshold = 0.25f;   // the resampler spreads the click a little

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Shared between the writer and the capture callback: one click in flight at a time.
struct Probe {
  std::atomic<std::int64_t> click_written_ns{0};  // 0: no click in flight
  std::vector<double> latencies_ms;               // filled by the capture callback only
  std::vector<double> queued_ms;                  // the part before the cycle's start
  std::atomic<std::size_t> measured{0};
  std::atomic<std::size_t> lost{0};  // clicks not heard within kClickEvery blocks
  std::size_t wanted = 0;
  pw_stream* stream = nullptr;
};

void on_capture(void* data) {
  auto& probe = *static_cast<Probe*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(probe.stream);
  if (buffer == nullptr) return;
  const std::int64_t arrived = now_ns();
  const spa_data& block = buffer->buffer->datas[0];
  const std::int64_t written = probe.click_written_ns.load(std::memory_order_acquire);
  if (block.data != nullptr && written != 0) {
    const auto* samples =
        static_cast<const float*>(SPA_PTROFF(block.data, block.chunk->offset, void));
    const std::size_t frames = block.chunk->size / sizeof(float);
    const bool heard = std::any_of(samples, samples + frames,
                                   [](float x) { return x > kClickThreshold; });
    const std::size_t done = probe.measured.load(std::memory_order_relaxed);
    // Taken only if the writer has not given this click up meanwhile.
    std::int64_t expected = written;
    if (heard && done < probe.wanted &&
        probe.click_written_ns.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
      probe.latencies_ms[done] = static_cast<double>(arrived - written) / 1e6;
      pw_time time{};
      const bool timed = pw_stream_get_time_n(probe.stream, &time, sizeof time) == 0 &&
                         time.now != 0;
      probe.queued_ms[done] = static_cast<double>((timed ? time.now : arrived) - written) / 1e6;
      probe.measured.store(done + 1, std::memory_order_release);
    }
  }
  pw_stream_queue_buffer(probe.stream, buffer);
}

// The audio worker's stand-in: a block every 128 frames, a click every kClickEvery blocks. A
// click still unheard by then is counted lost (the reader dropped it: an underrun's priming
// keeps only the newest frames).
void write_blocks(VoiceTaps& taps, Probe& probe, const std::atomic<bool>& stop) {
  sched_param param{};
  param.sched_priority = 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  std::array<float, kBlock> silence{};
  std::array<float, kBlock> click{};
  click[0] = 1.0f;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const long period_ns = static_cast<long>(kBlock * 1'000'000'000ull / kRate);
  for (std::uint64_t n = 0; !stop.load(std::memory_order_acquire); ++n) {
    const bool clicking = n % kClickEvery == 0 && n > 0;
    if (clicking && probe.click_written_ns.exchange(0, std::memory_order_acq_rel) != 0) {
      probe.lost.fetch_add(1, std::memory_order_relaxed);
    }
    std::array<const float*, VoiceTaps::kSingers> voices{};
    voices[0] = clicking ? click.data() : silence.data();
    if (clicking) probe.click_written_ns.store(now_ns(), std::memory_order_release);
    taps.write(voices, kBlock);
    next.tv_nsec += period_ns;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

bool connect_capture(pw_thread_loop* loop, Probe& probe, std::size_t quantum,
                     pw_stream_events& events) {
  const std::string latency = std::to_string(quantum) + "/" + std::to_string(kRate);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Music",
      PW_KEY_TARGET_OBJECT, corvella::singer_source_name(0).c_str(), PW_KEY_NODE_LATENCY,
      latency.c_str(), nullptr);
  events.version = PW_VERSION_STREAM_EVENTS;
  events.process = on_capture;
  pw_thread_loop_lock(loop);
  probe.stream = pw_stream_new_simple(pw_thread_loop_get_loop(loop), "corvella latency probe",
                                      props, &events, &probe);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kRate;
  info.channels = 1;
  info.position[0] = SPA_AUDIO_CHANNEL_MONO;
  std::array<std::uint8_t, 1024> pod{};
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, pod.data(), static_cast<std::uint32_t>(pod.size()));
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  const bool ok = probe.stream != nullptr &&
                  pw_stream_connect(probe.stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params,
                                    1) >= 0;
  pw_thread_loop_unlock(loop);
  return ok;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

double max_wake_ms(const Probe& probe) {
  double worst = 0.0;
  for (std::size_t i = 0; i < probe.latencies_ms.size(); ++i) {
    worst = std::max(worst, probe.latencies_ms[i] - probe.queued_ms[i]);
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t quantum = 128;
  std::size_t clicks = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quantum") == 0 && i + 1 < argc) {
      quantum = std::strtoul(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--clicks") == 0 && i + 1 < argc) {
      clicks = std::strtoul(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: mics_latency [--quantum FRAMES] [--clicks N]\n");
      return 2;
    }
  }
  if (quantum == 0 || clicks == 0) return 2;
  auto taps = std::make_shared<VoiceTaps>();
  corvella::StartedMicrophones microphones = corvella::start_microphones(
      {.taps = taps, .nickname = nullptr, .print = nullptr, .status = nullptr});
  std::printf("%s\n", microphones.line.c_str());
  if (!microphones.handle) return 1;

  pw_init(nullptr, nullptr);
  pw_thread_loop* loop = pw_thread_loop_new("latency probe", nullptr);
  Probe probe;
  probe.wanted = clicks;
  probe.latencies_ms.assign(clicks, 0.0);
  probe.queued_ms.assign(clicks, 0.0);
  pw_stream_events events{};
  if (loop == nullptr || pw_thread_loop_start(loop) < 0 ||
      !connect_capture(loop, probe, quantum, events)) {
    std::fprintf(stderr, "cannot open the capture stream\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread writer(write_blocks, std::ref(*taps), std::ref(probe), std::cref(stop));
  // About four clicks a second; lost ones are clicked again, up to a deadline.
  const double deadline_s = static_cast<double>(clicks) / 2.0 + 10.0;
  const std::int64_t until = now_ns() + static_cast<std::int64_t>(deadline_s * 1e9);
  while (probe.measured.load(std::memory_order_acquire) < clicks && now_ns() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop.store(true, std::memory_order_release);
  writer.join();
  pw_thread_loop_lock(loop);
  pw_stream_destroy(probe.stream);
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  pw_thread_loop_destroy(loop);

  const std::size_t measured = probe.measured.load(std::memory_order_acquire);
  if (measured == 0) {
    std::fprintf(stderr, "no click reached the capture stream within %.0f s\n", deadline_s);
    return 1;
  }
  probe.latencies_ms.resize(measured);
  probe.queued_ms.resize(measured);
  const double limit = static_cast<double>(quantum) * 1000.0 / kRate + 5.0;
  std::printf("quantum %zu: %zu clicks, %zu lost, latency min %.2f ms, median %.2f, p99 %.2f,"
              " max %.2f (limit %.2f ms)\n",
              quantum, measured, probe.lost.load(), percentile(probe.latencies_ms, 0.0),
              percentile(probe.latencies_ms, 0.5), percentile(probe.latencies_ms, 0.99),
              percentile(probe.latencies_ms, 1.0), limit);
  const auto over = std::count_if(probe.latencies_ms.begin(), probe.latencies_ms.end(),
                                  [limit](double ms) { return ms > limit; });
  std::printf("quantum %zu: %td over the limit; of the latency, waiting for the cycle: median"
              " %.2f ms, max %.2f; the cycle's wake-up: max %.2f ms\n",
              quantum, over, percentile(probe.queued_ms, 0.5), percentile(probe.queued_ms, 1.0),
              max_wake_ms(probe));
  if (std::getenv("MICS_LATENCY_EACH") != nullptr) {
    std::printf("quantum %zu, each click in ms:", quantum);
    for (const double ms : probe.latencies_ms) std::printf(" %.2f", ms);
    std::printf("\n");
  }
  return 0;
}
