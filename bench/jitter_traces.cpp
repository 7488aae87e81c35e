// Replays packet-arrival traces through the real jitter buffer in simulated time and prints,
// per trace, what a listener would get: latency from arrival to playback, output that should
// have been audio but was not, and how often the reader jumped, skipped or stretched. Each
// trace is also measured against the best a constant playout delay could have done.
//
// Usage: jitter_traces [--max ms]... [--packet samples]... [--seconds s] [--reader conceal|fade]
// Defaults: --max 25 and 100, packets of 480 and 960 samples, 600 s per trace, the concealing
// reader (fade: the reader that fades to silence, "conceal": false in the settings).
//
// The traces (every one generated from its own fixed seed, so runs are repeatable):
//   wired       one-way delay 0.25 ms + exponential jitter of mean 0.05 ms, no loss
//   wifi        good Wi-Fi: 1 ms + log-normal (median 1.2 ms, sigma 1.4, capped at 50 ms),
//               delivered in order: median about 2.5 ms, P90 about 10-11 ms
//   wifi-scan   wifi plus a background scan every 25-35 s that holds every packet for
//               100-300 ms and then releases them in one burst
//   congested   2 ms + log-normal (median 3 ms, sigma 1.3, capped at 150 ms), about 1.5 % of
//               packets lost (a third of the losses in bursts of 2-4), 1 % overtaken by the next
//   step        wifi, congested from 1/3 to 2/3 of the run, wifi again
//   drift N     a perfect link (1 ms, no jitter) with the phone's clock N ppm off the output's
// The phone sends packets of n samples at 48 kHz on its own clock; the output reads blocks of
// 128 frames at 48 kHz on its clock, the receiver hands every packet over on arrival.
//
// The packets carry voice: speech spoken by espeak-ng at build time and sung phrases made here
// (see voice_program.h), in turns, looped. A second table per run scores what the reader played
// against what was sent, at the stream position the reader reports for every block
// (JitterStats::play_position), from the second second on: 20 ms frames with voice in the input,
// how many of them played 20 dB or more below it (dropouts), how many a loss touched (the block
// underran or lacked a sample that had not arrived, or, right after such a block, played less
// than half a block of the stream; and the block after these) and their mean log-spectral distance from the input,
// clicks (an output step far above the input's own steepest step nearby), and the mean latency
// from capture to playback.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jitter/jitter_buffer.h"
#include "voice_program.h"
#include "voice_score.h"

namespace {

using corvella::JitterBuffer;
using corvella::JitterStats;
using corvella::bench::VoiceFigures;
using corvella::bench::VoiceKind;
using corvella::bench::VoiceProgram;
using corvella::bench::VoiceScore;

constexpr double kRate = 48000.0;
constexpr std::size_t kBlock = 128;
constexpr std::uint32_t kFirstIndex = 7'000'000;  // the phone's first sample_index
// Until the 16th packet sets the first real target, the initial 5 ms one is shorter than a
// packet of 10 or 20 ms: underruns in this first second are start-up, counted apart.
constexpr double kStartUpS = 1.0;

// Uniform and normal variates from mt19937_64, whose output the standard fixes, so the traces
// are the same with every standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  double uniform() { return static_cast<double>(engine_() >> 11) * 0x1.0p-53; }
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  double normal() {
    const double u = 1.0 - uniform();  // (0, 1]
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * std::numbers::pi * uniform());
  }
  double exponential(double mean) { return -mean * std::log(1.0 - uniform()); }
  double log_normal(double median, double sigma) { return median * std::exp(sigma * normal()); }

 private:
  std::mt19937_64 engine_;
};

struct Link {
  double base_s;
  double median_s;  // of the log-normal term; 0 = exponential jitter of mean jitter_s
  double sigma;
  double cap_s;
  double jitter_s;
  double loss;     // probability a packet starts a loss
  double reorder;  // probability a packet is overtaken by the next
};

constexpr Link kWired{0.00025, 0.0, 0.0, 0.0, 0.00005, 0.0, 0.0};
constexpr Link kWifi{0.001, 0.0012, 1.4, 0.050, 0.0, 0.0, 0.0};
constexpr Link kCongested{0.002, 0.003, 1.3, 0.150, 0.0, 0.009, 0.01};
constexpr Link kPerfect{0.001, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

struct TraceRecipe {
  std::string name;
  double ppm;
  bool scans;
  bool step;
  Link link;
  std::uint64_t seed;
};

// One packet as it reaches the receiver: its number in the phone's stream and arrival time.
struct Arrival {
  std::int64_t packet;
  double time_s;
};

struct Trace {
  std::vector<Arrival> arrivals;   // in arrival order
  std::vector<double> arrival_of;  // per packet number; NaN when lost
  double phone_rate;
};

double link_delay(const Link& link, Random& random) {
  if (link.median_s == 0.0) return link.base_s + random.exponential(link.jitter_s);
  return link.base_s + std::min(random.log_normal(link.median_s, link.sigma), link.cap_s);
}

// Holds every arrival that falls inside a scan until the scan ends.
class ScanSchedule {
 public:
  ScanSchedule(double duration_s, Random& random) {
    for (double t = random.uniform(5.0, 30.0); t < duration_s; t += random.uniform(25.0, 35.0)) {
      scans_.push_back({t, t + random.uniform(0.1, 0.3)});
    }
  }
  double release(double arrival_s) const {
    for (const auto& [begin, end] : scans_) {
      if (arrival_s >= begin && arrival_s < end) return end;
    }
    return arrival_s;
  }

 private:
  std::vector<std::pair<double, double>> scans_;
};

Trace make_trace(const TraceRecipe& recipe, std::size_t n, double duration_s) {
  Random random(recipe.seed * 1000 + n);
  Trace trace;
  trace.phone_rate = kRate * (1.0 + recipe.ppm * 1e-6);
  const double packet_s = static_cast<double>(n) / trace.phone_rate;
  const auto packets = static_cast<std::int64_t>(duration_s / packet_s);
  const ScanSchedule scans(recipe.scans ? duration_s : 0.0, random);
  trace.arrival_of.assign(static_cast<std::size_t>(packets), std::nan(""));
  double last_in_order = 0.0;
  int burst_left = 0;
  for (std::int64_t k = 0; k < packets; ++k) {
    const double sent_s = static_cast<double>(k + 1) * packet_s;  // its last sample is captured
    const bool bad_phase = recipe.step && sent_s > duration_s / 3 && sent_s < 2 * duration_s / 3;
    const Link& link = bad_phase ? kCongested : recipe.link;
    const double delay = link_delay(link, random);
    if (burst_left > 0) {
      --burst_left;
      continue;
    }
    if (k > 0 && random.uniform() < link.loss) {
      // A third of the losses take 1-3 more packets with them.
      if (random.uniform() < 1.0 / 3.0) burst_left = static_cast<int>(random.uniform(1.0, 4.0));
      continue;
    }
    double arrival = sent_s + delay;
    // Wi-Fi delivers in order: a packet waits behind the one before it, unless it overtakes.
    if (k > 0 && random.uniform() < link.reorder) {
      arrival = std::max(arrival, last_in_order) + random.uniform(0.005, 0.015);
    } else {
      arrival = std::max(arrival, last_in_order + 0.00005);
      last_in_order = arrival;
    }
    arrival = scans.release(arrival);
    trace.arrival_of[static_cast<std::size_t>(k)] = arrival;
    trace.arrivals.push_back({k, arrival});
  }
  // Packet 0 is never lost or overtaken, so the stream starts with it at position 0.
  std::stable_sort(trace.arrivals.begin(), trace.arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.time_s < b.time_s; });
  return trace;
}

// Fixed-width histogram of non-negative values, for percentiles.
class Histogram {
 public:
  Histogram(double width, std::size_t bins) : width_(width), counts_(bins, 0) {}
  void add(double value, std::uint64_t count = 1) {
    const double bin = value / width_;
    const std::size_t i =
        bin <= 0.0 ? 0 : std::min(static_cast<std::size_t>(bin), counts_.size() - 1);
    counts_[i] += count;
    total_ += count;
  }
  // Upper edge of the bin holding the given fraction of all values.
  double percentile(double fraction) const {
    const double wanted = fraction * static_cast<double>(total_);
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      running += counts_[i];
      if (static_cast<double>(running) >= wanted) return static_cast<double>(i + 1) * width_;
    }
    return static_cast<double>(counts_.size()) * width_;
  }

 private:
  double width_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
};

struct Result {
  double delay_median_ms = 0;
  double delay_p90_ms = 0;
  double lost_pct = 0;
  double mean_ms = 0;
  double p95_ms = 0;
  double late_pct = 0;
  std::uint64_t dropouts = 0;
  std::uint64_t start_underruns = 0;  // in the first second, at the initial 5 ms target
  std::uint64_t underruns = 0;        // after it
  std::uint64_t jumps = 0;
  std::uint64_t skips = 0;
  std::uint64_t stretches = 0;
  double const_delay_ms = 0;  // capture to playback
  double const_mean_ms = 0;   // arrival to playback at that delay
  std::array<VoiceFigures, corvella::bench::kVoiceKinds> voice{};
};

// Network delay of every delivered packet (arrival minus capture of its last sample).
void describe_link(const Trace& trace, std::size_t n, Result& result) {
  Histogram delays(0.0001, 20000);
  std::uint64_t lost = 0;
  const double packet_s = static_cast<double>(n) / trace.phone_rate;
  for (std::size_t k = 0; k < trace.arrival_of.size(); ++k) {
    const double arrival = trace.arrival_of[k];
    if (std::isnan(arrival)) {
      ++lost;
      continue;
    }
    delays.add(arrival - static_cast<double>(k + 1) * packet_s);
  }
  result.delay_median_ms = delays.percentile(0.5) * 1000.0;
  result.delay_p90_ms = delays.percentile(0.9) * 1000.0;
  result.lost_pct =
      100.0 * static_cast<double>(lost) / static_cast<double>(trace.arrival_of.size());
}

// The smallest constant delay from capture to playback that leaves at most 0.1 % of the
// delivered samples late, for an ideal player that plays every sample exactly that long after
// its capture (no blocks, no drift). Sample j of a packet of n needs (n - j) sample times plus
// the packet's network delay.
void best_constant_delay(const Trace& trace, std::size_t n, Result& result) {
  const double sample_s = 1.0 / trace.phone_rate;
  const double packet_s = static_cast<double>(n) * sample_s;
  constexpr std::size_t kBins = 200000;  // one sample time each, about 4 s
  std::vector<std::int64_t> starts(kBins + n + 1, 0);
  double required_sum = 0.0;
  std::uint64_t samples = 0;
  for (std::size_t k = 0; k < trace.arrival_of.size(); ++k) {
    const double arrival = trace.arrival_of[k];
    if (std::isnan(arrival)) continue;
    const double delay = arrival - static_cast<double>(k + 1) * packet_s;
    const auto first =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(0.0, delay * kRate)) + 1, kBins);
    ++starts[first];
    --starts[first + n];
    required_sum +=
        static_cast<double>(n) * delay + sample_s * static_cast<double>(n * (n + 1) / 2);
    samples += n;
  }
  // Samples needing at most bin i sample times, as a running sum of a running sum.
  const auto allowed_late = static_cast<std::uint64_t>(0.001 * static_cast<double>(samples));
  std::int64_t in_bin = 0;
  std::uint64_t covered = 0;
  std::size_t bin = 0;
  for (; bin < kBins; ++bin) {
    in_bin += starts[bin];
    covered += static_cast<std::uint64_t>(in_bin);
    if (covered + allowed_late >= samples) break;
  }
  const double delay_s = static_cast<double>(bin + 1) / kRate;
  result.const_delay_ms = delay_s * 1000.0;
  result.const_mean_ms = (delay_s - required_sum / static_cast<double>(samples)) * 1000.0;
}

// Follows the reader block by block. The block's positions come from read_head: m samples
// played end at read_head, and a read that advanced by one more or one less than m skipped or
// repeated a sample.
class Listener {
 public:
  Listener(const Trace& trace, std::size_t n) : trace_(trace), n_(n) {}

  void block(const JitterStats& stats, std::int64_t head_before, std::uint64_t underruns_before,
             double read_s) {
    const std::int64_t head = stats.read_head.load();
    const bool underrun = stats.underruns.load() != underruns_before;
    const std::int64_t advance = head - head_before;
    std::int64_t m = kBlock;
    if (underrun) {
      m = advance;
    } else if (advance == 0) {
      m = 0;  // waiting to prime
    }
    if (!underrun && m > 0) {
      if (advance == m + 1) ++skips_;
      if (advance > m + 1) ++jumps_;
      if (advance == m - 1) ++stretches_;
    }
    for (std::size_t j = 0; j < kBlock; ++j) {
      const double play_s = read_s + static_cast<double>(j) / kRate;
      bool missing = true;
      if (static_cast<std::int64_t>(j) < m) {
        const std::int64_t position = head - m + static_cast<std::int64_t>(j);
        const double arrival = arrival_of(position);
        if (std::isnan(arrival)) {
          missing = false;  // lost on the way: no buffer could have played it
        } else if (arrival <= read_s) {
          missing = false;
          started_ = true;
          latency_.add(play_s - arrival);
          latency_sum_ += play_s - arrival;
          ++played_;
        }
      }
      if (!started_) continue;
      ++output_;
      if (missing) {
        ++late_;
        if (!in_dropout_) ++dropouts_;
      }
      in_dropout_ = missing;
    }
  }

  void fill(Result& result, const JitterStats& stats) const {
    result.mean_ms = played_ ? latency_sum_ / static_cast<double>(played_) * 1000.0 : 0.0;
    result.p95_ms = latency_.percentile(0.95) * 1000.0;
    result.late_pct =
        output_ ? 100.0 * static_cast<double>(late_) / static_cast<double>(output_) : 0.0;
    result.dropouts = dropouts_;
    result.underruns = stats.underruns.load();
    result.jumps = jumps_;
    result.skips = skips_;
    result.stretches = stretches_;
  }

 private:
  double arrival_of(std::int64_t position) const {
    if (position < 0) return std::nan("");
    const auto packet = static_cast<std::size_t>(position) / n_;
    return packet < trace_.arrival_of.size() ? trace_.arrival_of[packet] : std::nan("");
  }

  const Trace& trace_;
  std::size_t n_;
  Histogram latency_{0.0001, 20000};
  double latency_sum_ = 0.0;
  std::uint64_t played_ = 0;
  std::uint64_t output_ = 0;
  std::uint64_t late_ = 0;
  std::uint64_t dropouts_ = 0;
  std::uint64_t jumps_ = 0;
  std::uint64_t skips_ = 0;
  std::uint64_t stretches_ = 0;
  bool started_ = false;
  bool in_dropout_ = false;
};

// True when every sample of [position, position + count) had arrived by read_s.
bool arrived(const Trace& trace, std::size_t n, std::int64_t position, std::size_t count,
             double read_s) {
  if (position < 0) return false;
  const auto first = static_cast<std::size_t>(position) / n;
  const auto last = (static_cast<std::size_t>(position) + count - 1) / n;
  for (std::size_t k = first; k <= last; ++k) {
    if (k >= trace.arrival_of.size() || !(trace.arrival_of[k] <= read_s)) return false;
  }
  return true;
}

// Hands the blocks to the voice score one block late: how far the reader moves on at the next
// block tells whether this one played the stream or held it (waiting, or filling in).
class VoiceFollower {
 public:
  VoiceFollower(const VoiceProgram& program, double phone_rate) : score_(program, phone_rate) {}

  void block(std::span<const float> out, std::int64_t position, bool loss, double read_s) {
    if (have_pending_) {
      // A block that held the stream right after a loss (waiting to prime again, or growing
      // the queue back) is the loss's too; one that holds it otherwise (a clock slower than
      // ours) is not.
      const bool held = position - pending_position_ < static_cast<std::int64_t>(kBlock / 2);
      const bool touched = pending_loss_ || (held && previous_touched_);
      if (pending_read_s_ >= kStartUpS) {
        score_.block(pending_, pending_position_, touched || previous_touched_, pending_read_s_);
      }
      previous_touched_ = touched;
    }
    std::copy(out.begin(), out.end(), pending_.begin());
    pending_position_ = position;
    pending_loss_ = loss;
    pending_read_s_ = read_s;
    have_pending_ = true;
  }

  void fill(Result& result) const {
    for (std::size_t k = 0; k < result.voice.size(); ++k) {
      result.voice[k] = score_.figures(static_cast<VoiceKind>(k));
    }
  }

 private:
  VoiceScore score_;
  std::array<float, kBlock> pending_{};
  std::int64_t pending_position_ = 0;
  bool pending_loss_ = false;
  double pending_read_s_ = 0.0;
  bool have_pending_ = false;
  bool previous_touched_ = false;
};

Result replay(const Trace& trace, std::size_t n, double max_ms, double duration_s,
              corvella::ReaderMode mode, const VoiceProgram& program) {
  JitterBuffer jb(0, corvella::ms_to_samples(max_ms), mode);
  const JitterStats& stats = jb.stats();
  Listener listener(trace, n);
  VoiceFollower voice(program, trace.phone_rate);
  std::vector<float> packet(n);
  std::array<float, kBlock> out{};
  std::size_t next = 0;
  std::uint64_t start_underruns = 0;
  const double block_s = static_cast<double>(kBlock) / kRate;
  for (std::int64_t b = 0;; ++b) {
    const double read_s = 0.0007 + static_cast<double>(b) * block_s;
    if (read_s >= duration_s) break;
    for (; next < trace.arrivals.size() && trace.arrivals[next].time_s <= read_s; ++next) {
      const Arrival& a = trace.arrivals[next];
      const auto first = static_cast<std::uint64_t>(a.packet) * n;
      program.copy(static_cast<std::int64_t>(first), packet.data(), n);
      jb.write_packet(static_cast<std::uint32_t>(kFirstIndex + first), packet, a.time_s);
    }
    const std::int64_t head_before = stats.read_head.load();
    const std::uint64_t underruns_before = stats.underruns.load();
    jb.read_block(out);
    listener.block(stats, head_before, underruns_before, read_s);
    const std::int64_t position = stats.play_position.load();
    const bool loss = stats.underruns.load() != underruns_before ||
                      !arrived(trace, n, position, kBlock, read_s);
    voice.block(out, position, loss, read_s);
    if (read_s < kStartUpS) start_underruns = stats.underruns.load();
  }
  if (stats.generation.load() != 1) std::fprintf(stderr, "warning: the stream restarted\n");
  Result result;
  listener.fill(result, stats);
  voice.fill(result);
  result.start_underruns = start_underruns;
  result.underruns -= start_underruns;
  return result;
}

std::vector<TraceRecipe> trace_recipes() {
  std::vector<TraceRecipe> recipes = {
      {"wired", 0, false, false, kWired, 1},   {"wifi", 0, false, false, kWifi, 2},
      {"wifi-scan", 0, true, false, kWifi, 3}, {"congested", 0, false, false, kCongested, 4},
      {"step", 0, false, true, kWifi, 5},
  };
  for (double ppm : {50.0, -50.0, 100.0, -100.0, 200.0, -200.0}) {
    char name[32];
    std::snprintf(name, sizeof name, "drift %+.0f", ppm);
    recipes.push_back({name, ppm, false, false, kPerfect, 6});
  }
  return recipes;
}

void print_voice_table(const std::vector<std::pair<std::string, Result>>& rows) {
  std::printf("%-11s %-6s %6s %6s %6s %6s %6s %6s\n", "trace", "voice", "voiced", "drops", "touch",
              "lsd", "clicks", "lat");
  for (const auto& [name, r] : rows) {
    for (std::size_t k = 0; k < r.voice.size(); ++k) {
      const VoiceFigures& v = r.voice[k];
      if (v.samples == 0) continue;
      std::printf("%-11s %-6s %6llu %6llu %6llu %6.2f %6llu %6.2f\n", name.c_str(),
                  static_cast<VoiceKind>(k) == VoiceKind::speech ? "speech" : "sung",
                  static_cast<unsigned long long>(v.voiced),
                  static_cast<unsigned long long>(v.dropouts),
                  static_cast<unsigned long long>(v.touched), v.lsd_db(),
                  static_cast<unsigned long long>(v.clicks), v.latency_ms());
    }
  }
}

void print_table(std::size_t n, double max_ms, double duration_s, corvella::ReaderMode mode,
                 const VoiceProgram& program) {
  std::vector<std::pair<std::string, Result>> rows;
  std::printf("\npackets of %zu samples, --max %g ms, %g s per trace, %s reader\n", n, max_ms,
              duration_s, mode == corvella::ReaderMode::kConceal ? "concealing" : "fading");
  std::printf("%-11s %6s %6s %5s | %6s %6s %7s %5s %4s %5s %5s %6s %6s | %6s %6s\n", "trace", "d50",
              "d90", "lost%", "mean", "p95", "late%", "drops", "u<1s", "under", "jumps", "skips",
              "strch", "const", "c.mean");
  for (const TraceRecipe& recipe : trace_recipes()) {
    const Trace trace = make_trace(recipe, n, duration_s);
    Result r = replay(trace, n, max_ms, duration_s, mode, program);
    describe_link(trace, n, r);
    best_constant_delay(trace, n, r);
    std::printf(
        "%-11s %6.2f %6.2f %5.2f | %6.2f %6.2f %7.3f %5llu %4llu %5llu %5llu %6llu %6llu | %6.2f "
        "%6.2f\n",
        recipe.name.c_str(), r.delay_median_ms, r.delay_p90_ms, r.lost_pct, r.mean_ms, r.p95_ms,
        r.late_pct, static_cast<unsigned long long>(r.dropouts),
        static_cast<unsigned long long>(r.start_underruns),
        static_cast<unsigned long long>(r.underruns), static_cast<unsigned long long>(r.jumps),
        static_cast<unsigned long long>(r.skips), static_cast<unsigned long long>(r.stretches),
        r.const_delay_ms, r.const_mean_ms);
    rows.emplace_back(recipe.name, r);
  }
  std::printf("\nvoice, same runs\n");
  print_voice_table(rows);
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: jitter_traces [--max ms]... [--packet samples]... [--seconds s] "
               "[--reader conceal|fade]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> maxima;
  std::vector<std::size_t> sizes;
  double duration_s = 600.0;
  corvella::ReaderMode mode = corvella::ReaderMode::kConceal;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage();
    const std::string_view text = argv[++i];
    const double value = std::atof(argv[i]);
    if (arg == "--reader" && (text == "conceal" || text == "fade")) {
      mode = text == "fade" ? corvella::ReaderMode::kFadeToSilence : corvella::ReaderMode::kConceal;
    } else if (arg == "--max") {
      maxima.push_back(value);
    } else if (arg == "--packet" && value >= 1 && value <= 16380) {
      sizes.push_back(static_cast<std::size_t>(value));
    } else if (arg == "--seconds" && value > 1) {
      duration_s = value;
    } else {
      usage();
    }
  }
  if (maxima.empty()) maxima = {25.0, 100.0};
  if (sizes.empty()) sizes = {480, 960};
  std::printf(
      "d50/d90: network delay median/P90 ms; mean/p95: arrival to playback ms; late%%: output\n"
      "that should have been audio but was not; drops: runs of it; u<1s, under: underruns in the\n"
      "first second (start-up) and after it; strch: one-sample stretches; const: smallest\n"
      "constant capture-to-playback delay (ms) with late loss <= 0.1 %%, c.mean: its mean\n"
      "arrival to playback (ms)\n"
      "voice, per 20 ms frame with voice in the input: drops: frames played 20 dB or more below\n"
      "it; touch: frames a loss touched, lsd: their mean log-spectral distance (dB); clicks:\n"
      "output steps far above the input's own; lat: mean capture to playback (ms)\n");
  const VoiceProgram program(corvella::bench::read_raw_f32(corvella::bench::speech_file()));
  for (double max_ms : maxima) {
    for (std::size_t n : sizes) print_table(n, max_ms, duration_s, mode, program);
  }
  return 0;
}
