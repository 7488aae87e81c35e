#include "jitter/jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "burst_cadence.h"
#include "queue_peak.h"
#include "seamless_reader.h"

namespace corvella {

namespace {

constexpr std::int64_t kRingMask = JitterBuffer::kRingSize - 1;
constexpr std::size_t kDelayBins = 160;
constexpr double kBinsPerSecond = 2000.0;  // 0.5 ms per bin
constexpr double kHistogramDecay = 0.9998;
constexpr double kTargetPercentile = 0.98;
constexpr std::uint64_t kRecomputeEvery = 16;
constexpr std::int64_t kTargetFloor = 64;
constexpr std::int64_t kInitialTarget = 240;  // 5 ms until the first recomputation
// The no-delay baseline rises by at least 1 us per packet and at least 250 us per second of
// audio, so that it follows a phone clock up to 250 ppm slower than ours; rising only 1 us per
// 10 ms packet, it would lag a 200 ppm slow phone by 0.1 ms more every second and the target
// would creep up to its ceiling.
constexpr double kBaselineRise = 0.000001;
constexpr double kBaselineRisePerSecond = 0.00025;
constexpr std::uint64_t kFadeInSamples = 96;
constexpr std::size_t kFadeOutMax = 96;
constexpr std::int64_t kMinSkipThreshold = 64;
// Magnitude a sample is clamped to on its way to the concealing reader, far above full scale.
constexpr float kSampleLimit = 64.0f;

// Truncates toward zero into a signed 64-bit integer, saturating; NaN gives 0.
std::int64_t saturating_trunc(double value) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(value)) return 0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// Keeps a target inside what the ring can hold (see kTargetCeiling); never negative, so that
// the reader never jumps past the writer.
std::int64_t bounded_target(std::int64_t t) {
  return std::clamp<std::int64_t>(t, 0, JitterBuffer::kTargetCeiling);
}

// Delay over the baseline, in histogram bins; negative and NaN give bin 0.
std::size_t delay_bin(double delay_s) {
  const double d = delay_s * kBinsPerSecond;
  if (!(d > 0.0)) return 0;
  if (d >= static_cast<double>(kDelayBins - 1)) return kDelayBins - 1;
  return static_cast<std::size_t>(d);
}

}  // namespace

std::int64_t ms_to_samples(double ms) { return saturating_trunc(ms * kStreamRate / 1000.0); }

struct JitterBuffer::WriterState {
  bool started = false;
  std::uint64_t base = 0;
  std::int64_t max_end = 0;
  double min_offset = std::numeric_limits<double>::infinity();
  std::array<double, kDelayBins> histogram{};
  std::uint64_t histogram_count = 0;
  BurstCadence cadence;
  // Private copies of what only the writer changes.
  std::int64_t write_head = 0;
  std::uint64_t generation = 0;
};

struct JitterBuffer::ReaderState {
  std::int64_t read_pos = 0;
  std::uint64_t seen_generation = 0;
  std::uint64_t fade_in = 0;
  bool primed = false;
  // The ring value of the last position played, for playing it once more in a stretch.
  float last_sample = 0.0f;
  QueuePeak peak;
};

JitterBuffer::JitterBuffer(std::int64_t fixed_target, std::int64_t max_target, ReaderMode mode)
    : fixed_target_(fixed_target),
      max_target_(max_target),
      mode_(mode),
      ring_(std::make_unique<std::atomic<float>[]>(kRingSize)),
      writer_(std::make_unique<WriterState>()),
      reader_(std::make_unique<ReaderState>()) {
  if (mode == ReaderMode::kConceal) seamless_ = std::make_unique<SeamlessReader>(ring_.get());
  for (std::int64_t i = 0; i < kRingSize; ++i) ring_[i].store(0.0f, std::memory_order_relaxed);
  stats_.target.store(bounded_target(fixed_target > 0 ? fixed_target : kInitialTarget),
                      std::memory_order_relaxed);
}

JitterBuffer::~JitterBuffer() = default;

void JitterBuffer::restart_stream() {
  std::lock_guard lock(writer_mutex_);
  writer_->started = false;
}

void JitterBuffer::restart_at(std::uint64_t base) {
  WriterState& w = *writer_;
  w.started = true;
  w.base = base;
  w.max_end = 0;
  w.min_offset = std::numeric_limits<double>::infinity();
  w.write_head = 0;
  for (std::int64_t i = 0; i < kRingSize; ++i) ring_[i].store(0.0f, std::memory_order_relaxed);
  stats_.write_head.store(0, std::memory_order_release);
  stats_.read_head.store(0, std::memory_order_release);
  // Release: a reader that sees the new generation also sees the cleared ring and heads.
  w.generation = stats_.generation.fetch_add(1, std::memory_order_release) + 1;
}

// Returns the packet's stream position, restarting the stream when it lies outside the
// one-second window around the highest end so far (or no stream exists yet).
std::int64_t JitterBuffer::place_packet(std::uint32_t sample_index) {
  WriterState& w = *writer_;
  const auto window = static_cast<std::int64_t>(stats_.sample_rate);
  if (!w.started) {
    restart_at(sample_index);
    return 0;
  }
  const std::uint64_t u = w.base <= sample_index
                              ? sample_index
                              : std::uint64_t{sample_index} + (std::uint64_t{1} << 32);
  const auto packet_start = static_cast<std::int64_t>(u - w.base);
  if (packet_start >= w.max_end - window && packet_start <= w.max_end + window) {
    return packet_start;
  }
  restart_at(u);
  return 0;
}

// The lowest position the reader can still read. The writer never stores outside
// [floor, floor + ring): every cell then belongs to exactly one position the reader may
// still want, so an unread sample is never replaced by another position's sample.
std::int64_t JitterBuffer::reader_floor() const {
  // A reader that has not yet seen the current generation will start over at 0, and a
  // read_head it stores meanwhile belongs to the previous stream.
  if (reader_generation_.load(std::memory_order_acquire) != writer_->generation) return 0;
  // Acquire: the reader has finished loading every cell below the read_head it published.
  return stats_.read_head.load(std::memory_order_acquire);
}

// Stores positions [span_begin, span_end) that lie inside the writable window; samples ==
// nullptr stores silence, else samples[0] belongs to position span_begin.
void JitterBuffer::store_span(std::int64_t span_begin, std::int64_t span_end, std::int64_t floor,
                              const float* samples) {
  const std::int64_t from = std::max(span_begin, floor);
  const std::int64_t to = std::min(span_end, floor + kRingSize);
  if (mode_ == ReaderMode::kConceal) {
    // The concealing reader tells a hole from silence, and takes no NaN or wild value into the
    // history it continues the voice from.
    for (std::int64_t p = from; p < to; ++p) {
      float value = SeamlessReader::missing();
      if (samples != nullptr) {
        const float x = samples[p - span_begin];
        value = std::isfinite(x) ? std::clamp(x, -kSampleLimit, kSampleLimit) : 0.0f;
      }
      ring_[p & kRingMask].store(value, std::memory_order_relaxed);
    }
    return;
  }
  for (std::int64_t p = from; p < to; ++p) {
    const float value = samples != nullptr ? samples[p - span_begin] : 0.0f;
    ring_[p & kRingMask].store(value, std::memory_order_relaxed);
  }
}

void JitterBuffer::write_packet(std::uint32_t sample_index, std::span<const float> samples,
                                double now_s) {
  std::lock_guard lock(writer_mutex_);
  WriterState& w = *writer_;
  const std::int64_t packet_start = place_packet(sample_index);
  const auto n = static_cast<std::int64_t>(samples.size());
  stats_.packets.fetch_add(1, std::memory_order_relaxed);
  stats_.last_packet_frames.store(samples.size(), std::memory_order_relaxed);
  const std::int64_t packet_end = packet_start + n;
  w.cadence.note_packet(now_s, n);  // late ones too: they came in their burst

  const std::int64_t floor = reader_floor();
  if (packet_end <= floor) {
    stats_.late_packets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::int64_t head = w.write_head;
  // Holes are measured from max_end, which is write_head as it would be without the window,
  // so data dropped beyond the window is not counted again as a hole.
  if (packet_start > w.max_end) {
    stats_.gap_samples.fetch_add(static_cast<std::uint64_t>(packet_start - w.max_end),
                                 std::memory_order_relaxed);
  }
  // Silence from write_head on: the hole, and any samples that earlier lay beyond the window.
  if (packet_start > head) store_span(head, packet_start, floor, nullptr);
  store_span(packet_start, packet_end, floor, samples.data());
  // write_head never passes the window, so every position below it holds its own sample.
  const std::int64_t new_head = std::min(packet_end, floor + kRingSize);
  if (new_head > head) {
    w.write_head = new_head;
    // Release: the reader loads write_head with acquire before it loads the cells below it.
    stats_.write_head.store(new_head, std::memory_order_release);
  }
  w.max_end = std::max(w.max_end, packet_end);

  const double x = now_s - static_cast<double>(packet_end) / stats_.sample_rate;
  if (x < w.min_offset) {
    w.min_offset = x;
  } else {
    w.min_offset += std::max(kBaselineRise,
                             kBaselineRisePerSecond * static_cast<double>(n) / stats_.sample_rate);
  }
  if (fixed_target_ == 0) update_delay(x, samples.size());
}

void JitterBuffer::update_delay(double x, std::size_t n) {
  WriterState& w = *writer_;
  for (double& bin : w.histogram) bin *= kHistogramDecay;
  w.histogram[delay_bin(x - w.min_offset)] += 1.0;
  ++w.histogram_count;
  if (w.histogram_count % kRecomputeEvery == 0) recompute_target(n);
}

// Target = 1 ms + the delay below which 98 % of the weighted packets arrived + one packet.
void JitterBuffer::recompute_target(std::size_t n) {
  const WriterState& w = *writer_;
  double total = 0.0;
  for (double bin : w.histogram) total += bin;
  const double threshold = total * kTargetPercentile;
  std::size_t k = kDelayBins - 1;
  double running = 0.0;
  for (std::size_t i = 0; i < kDelayBins; ++i) {
    running += w.histogram[i];
    if (running >= threshold) {
      k = i;
      break;
    }
  }
  const double rate = stats_.sample_rate;
  const double t =
      rate * 0.001 + (static_cast<double>(k + 1) / kBinsPerSecond * rate + static_cast<double>(n));
  std::int64_t target = std::max(saturating_trunc(t), kTargetFloor);
  // The ceiling bounds what the link's delays may cost. A sender that sends its packets in
  // bursts makes the reader wait a burst's worth beyond one packet whatever the link does: a
  // ceiling below that runs dry before every burst, so that much comes on top of it.
  const std::int64_t burst_wait =
      std::max<std::int64_t>(0, w.cadence.samples_per_burst() - static_cast<std::int64_t>(n));
  target = std::min(target, std::min(max_target_, kTargetCeiling) + burst_wait);
  stats_.target.store(bounded_target(target), std::memory_order_relaxed);
}

void JitterBuffer::resync_if_restarted() {
  ReaderState& r = *reader_;
  // Acquire: pairs with the writer's restart, so write_head is the new stream's.
  const std::uint64_t generation = stats_.generation.load(std::memory_order_acquire);
  if (generation == r.seen_generation) return;
  r.seen_generation = generation;
  r.read_pos = 0;
  r.primed = false;
  stats_.read_head.store(0, std::memory_order_release);
  stats_.play_position.store(0, std::memory_order_relaxed);
  reader_generation_.store(generation, std::memory_order_release);
}

void JitterBuffer::read_block(std::span<float> out) {
  std::lock_guard lock(reader_mutex_);
  if (!seamless_) {
    read_fading(out);
    return;
  }
  const std::uint64_t seen = reader_->seen_generation;
  resync_if_restarted();
  if (reader_->seen_generation != seen) seamless_->restart();
  const std::int64_t target = stats_.target.load(std::memory_order_relaxed);
  // Acquire: pairs with the writer's release, so every cell below write_head holds its sample.
  const std::int64_t write_head = stats_.write_head.load(std::memory_order_acquire);
  if (seamless_->read(out, target, write_head)) {
    stats_.underruns.fetch_add(1, std::memory_order_relaxed);
  }
  stats_.play_position.store(seamless_->block_play_position(), std::memory_order_relaxed);
  // Release: the writer may reuse the cells below read_head once it sees this value.
  stats_.read_head.store(seamless_->read_head(), std::memory_order_release);
}

void JitterBuffer::read_fading(std::span<float> out) {
  ReaderState& r = *reader_;
  resync_if_restarted();

  const std::int64_t count = static_cast<std::int64_t>(out.size());
  const std::int64_t target = stats_.target.load(std::memory_order_relaxed);
  std::int64_t avail = stats_.write_head.load(std::memory_order_acquire) - r.read_pos;
  const std::int64_t need = target + count;
  if (!r.primed) {
    if (avail < need) {
      std::fill(out.begin(), out.end(), 0.0f);
      stats_.play_position.store(r.read_pos, std::memory_order_relaxed);
      return;
    }
    r.primed = true;
    r.fade_in = 0;
    r.peak.restart(avail);
  }

  const std::int64_t excess = avail - need;
  const std::int64_t margin = std::max(target / 2, kMinSkipThreshold);
  bool repeat = false;
  if (excess > kJumpExcess) {
    r.read_pos += excess;
    r.fade_in = 0;
    avail = need;
  } else if (excess > margin) {
    r.read_pos += 1;
    avail -= 1;
  } else if (avail >= count && r.peak.highest() < need) {
    // Stretch: the queue has stayed short of its target for a whole span (a phone clock slower
    // than ours, or a target that rose) while the block is still covered, so play the last
    // sample once more and consume one sample less. This mirrors the skip; waiting for an
    // underrun to re-prime would cost an audible dropout.
    repeat = true;
    avail += 1;
  }
  r.peak.note(avail, count);
  stats_.play_position.store(r.read_pos - (repeat ? 1 : 0), std::memory_order_relaxed);

  const std::size_t m = play(out, avail, repeat);
  if (m < out.size()) {
    const std::size_t k = std::min(m, kFadeOutMax);
    for (std::size_t i = 0; i < k; ++i) {
      out[m - k + i] *= static_cast<float>(k - i) / static_cast<float>(k);
    }
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(m), out.end(), 0.0f);
    stats_.underruns.fetch_add(1, std::memory_order_relaxed);
    r.primed = false;
  }
  r.read_pos += static_cast<std::int64_t>(m) - (repeat ? 1 : 0);
  // Release: the writer may reuse the cells below read_head once it sees this value.
  stats_.read_head.store(r.read_pos, std::memory_order_release);
}

// Copies up to out.size() queued samples with the fade-in gain and returns how many it wrote;
// with `repeat` the first of them is the last sample of the previous block once more.
std::size_t JitterBuffer::play(std::span<float> out, std::int64_t avail, bool repeat) {
  ReaderState& r = *reader_;
  const auto m = static_cast<std::size_t>(
      std::clamp<std::int64_t>(avail, 0, static_cast<std::int64_t>(out.size())));
  // The repeated value comes from the reader's own copy: the writer may already reuse the cell
  // of a position below read_head.
  const std::int64_t first = r.read_pos - (repeat ? 1 : 0);
  for (std::size_t j = 0; j < m; ++j) {
    float gain = 1.0f;
    if (r.fade_in < kFadeInSamples) {
      gain = static_cast<float>(r.fade_in) / static_cast<float>(kFadeInSamples);
      ++r.fade_in;
    }
    float sample = r.last_sample;
    if (!(repeat && j == 0)) {
      const std::int64_t position = first + static_cast<std::int64_t>(j);
      sample = ring_[position & kRingMask].load(std::memory_order_relaxed);
    }
    r.last_sample = sample;
    out[j] = gain * sample;
  }
  return m;
}

}  // namespace corvella
