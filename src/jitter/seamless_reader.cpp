#include "seamless_reader.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "jitter/jitter_buffer.h"

namespace corvella {

namespace {

using voice::kMaxPeriod;
using voice::kMinPeriod;
using voice::kPeriodWindow;

constexpr std::int64_t kRingMask = JitterBuffer::kRingSize - 1;
// Fade-in of a stream's first samples.
constexpr int kStartFade = 96;
// Cross-fade from a continuation back into real samples (5 ms); the real samples are first
// aligned to the continuation by up to one period.
constexpr int kMergeLength = 240;
// How far a continuation runs ahead of what has arrived (50 ms) before it holds its position.
constexpr std::int64_t kConcealAhead = 2400;
// Cross-fade over a jump (5 ms).
constexpr int kJumpFade = 240;
// A queue this far beyond target + block (100 ms) is a stall or a restart to jump over rather
// than take out period by period.
constexpr std::int64_t kGrossExcess = 4800;
// Periodicity a change of the amount queued needs, unless the audio is silent. A period is
// taken out or put in at most every other period (the tempo changes by a third at most).
constexpr float kRetimeCorrelation = 0.5f;
// Mean power below which audio counts as silence for a change of the amount queued (-60 dBFS).
constexpr float kSilencePower = 1e-6f;
// After a failed search for a period to take out or put in, the next try waits this long.
constexpr int kRetryWait = 256;

}  // namespace

SeamlessReader::SeamlessReader(const std::atomic<float>* ring) : ring_(ring) {}

std::int64_t SeamlessReader::read_head() const {
  if (fade_length_ > 0 && fade_from_ == Source::kRing) {
    return std::min(position_, fade_position_);
  }
  return position_;
}

std::int64_t SeamlessReader::play_position() const {
  if (fade_length_ > 0 && fade_from_ == Source::kRing) return fade_position_;
  if (main_ == Source::kReplay) return position_ - replay_left_;
  return position_;
}

void SeamlessReader::restart() {
  position_ = 0;
  primed_ = false;
  fade_length_ = 0;
  failed_merge_position_ = -1;
  if (main_ == Source::kRing || main_ == Source::kReplay) begin_concealment();
}

bool SeamlessReader::sample_at(std::int64_t position, float& value) const {
  if (position >= write_head_ || position < 0) return false;
  value = ring_[position & kRingMask].load(std::memory_order_relaxed);
  return !std::isnan(value);
}

// Number of consecutive delivered samples from `from`, counting at most `limit`.
std::int64_t SeamlessReader::available_run(std::int64_t from, std::int64_t limit) const {
  std::int64_t n = 0;
  float value = 0.0f;
  while (n < limit && sample_at(from + n, value)) ++n;
  return n;
}

void SeamlessReader::copy_ring(std::int64_t from, int n, float* dst) const {
  for (int i = 0; i < n; ++i) {
    float value = 0.0f;
    dst[i] = sample_at(from + i, value) ? value : 0.0f;
  }
}

// The last n output samples, oldest first, in linear_.
const float* SeamlessReader::recent_history(int n) {
  const std::uint64_t first = history_count_ - static_cast<std::uint64_t>(n);
  for (int i = 0; i < n; ++i) {
    linear_[static_cast<std::size_t>(i)] =
        history_[(first + static_cast<std::uint64_t>(i)) % kHistorySize];
  }
  return linear_.data();
}

void SeamlessReader::begin_concealment() {
  const bool reuse = since_analysis_ < 256;
  concealer_.start(recent_history(voice::Concealer::kHistorySpan), reuse, scratch_);
  if (!reuse) since_analysis_ = 0;
  main_ = Source::kConceal;
  failed_merge_position_ = -1;
}

void SeamlessReader::start_fade(Source from, std::int64_t from_position, int length) {
  fade_from_ = from;
  fade_position_ = from_position;
  fade_length_ = length;
  fade_done_ = 0;
}

// Back from a continuation into real samples at position_, shifted by up to a period so that
// they line up with the continuation's phase.
bool SeamlessReader::try_merge() {
  if (position_ == failed_merge_position_ && write_head_ == failed_merge_head_) return false;
  const std::int64_t run = available_run(position_, kMergeLength + kMaxPeriod + voice::kDecimation);
  if (run < kMergeLength + voice::kDecimation) {
    failed_merge_position_ = position_;
    failed_merge_head_ = write_head_;
    return false;
  }
  int offset = 0;
  if (!concealer_.faded_out() && concealer_.voiced_share() > 0.0f) {
    const int max_offset = static_cast<int>(std::min<std::int64_t>(
        concealer_.period() - 1, run - kMergeLength - voice::kDecimation));
    if (max_offset > 0) {
      concealer_.preview_periodic(reference_.data(), kMergeLength);
      copy_ring(position_, max_offset + kMergeLength + voice::kDecimation, linear_.data());
      offset = voice::best_alignment(reference_.data(), kMergeLength, linear_.data(), max_offset,
                                     scratch_);
    }
  }
  position_ += offset;
  main_ = Source::kRing;
  start_fade(Source::kConceal, 0, kMergeLength);
  return true;
}

float SeamlessReader::conceal_sample() {
  if (primed_) {
    float value = 0.0f;
    if (sample_at(position_, value)) {
      if (try_merge()) return main_sample();
    } else if (position_ < write_head_) {
      ++position_;  // a hole the network left: the continuation stands in for it
      starved_ = true;
    } else {
      // The continuation stands in for the positions a late packet would have played; what
      // arrives for them later is dropped. Beyond kConcealAhead it waits instead, so that a
      // phone that pauses its stream loses no more of its voice than that.
      if (!short_ && position_ < write_head_ + kConcealAhead) ++position_;
      starved_ = true;
    }
  }
  return concealer_.next();
}

float SeamlessReader::main_sample() {
  switch (main_) {
    case Source::kSilence:
      return 0.0f;
    case Source::kReplay: {
      const float v = history_[(replay_from_++) % kHistorySize];
      if (--replay_left_ == 0) main_ = Source::kRing;
      return v;
    }
    case Source::kRing: {
      float value = 0.0f;
      if (sample_at(position_, value)) {
        ++position_;
        return value;
      }
      begin_concealment();
      return conceal_sample();
    }
    case Source::kConceal:
      return conceal_sample();
  }
  return 0.0f;
}

float SeamlessReader::fade_source_sample() {
  switch (fade_from_) {
    case Source::kRing: {
      float value = 0.0f;
      const bool ok = sample_at(fade_position_++, value);
      return ok ? value : 0.0f;
    }
    case Source::kConceal:
      return concealer_.next();
    default:
      return 0.0f;
  }
}

float SeamlessReader::next_sample() {
  float y = main_sample();
  if (fade_length_ > 0) {
    const float from = fade_source_sample();
    const float w = static_cast<float>(fade_done_ + 1) / static_cast<float>(fade_length_ + 1);
    y = from + w * (y - from);
    if (++fade_done_ == fade_length_) fade_length_ = 0;
  }
  history_[history_count_ % kHistorySize] = y;
  ++history_count_;
  ++since_analysis_;
  if (retime_wait_ > 0) --retime_wait_;
  return y;
}

// The period of the recent output, or none when it is silent (then there is no period to keep).
std::optional<voice::Period> SeamlessReader::recent_period() {
  const int span = voice::Concealer::kHistorySpan;
  const float* h = recent_history(span);
  const float power = voice::energy(h + span - kPeriodWindow, kPeriodWindow) / kPeriodWindow;
  if (!(power > kSilencePower)) return std::nullopt;
  return voice::find_period_backward(h, span, kPeriodWindow, kMinPeriod, kMaxPeriod, scratch_);
}

// The first delivered position from `from` on, or `from` when none is. A jump lands there, not
// in a hole: after a stall the ring may have had to drop the middle of a burst (the packets
// beyond its size), and continuing a voice through that stretch would start from the jump's
// cross-fade and make up what the newest packets hold.
std::int64_t SeamlessReader::first_delivered(std::int64_t from) const {
  float value = 0.0f;
  for (std::int64_t p = from; p < write_head_; ++p) {
    if (sample_at(p, value)) return p;
  }
  return from;
}

// The position within a period of `position` where the voice best lines up with what plays
// now, so that a jump's cross-fade joins two voices in phase instead of partly cancelling them
// (a periodic voice cross-faded half a period out of phase dips by half for a few ms). It lies
// up to a period before `position`, so that the queue keeps at least its target, unless a hole
// lies there (the jump lands on the first samples after one); then up to a period after it.
std::int64_t SeamlessReader::aligned_landing(std::int64_t position) {
  int period = 0;
  if (main_ == Source::kRing && available_run(position_, kJumpFade) == kJumpFade) {
    const std::optional<voice::Period> p = recent_period();
    if (!p || p->correlation < kRetimeCorrelation) return position;
    period = p->lag;
    copy_ring(position_, kJumpFade, reference_.data());
  } else if (main_ == Source::kConceal && !concealer_.faded_out() &&
             concealer_.voiced_share() > 0.0f) {
    period = concealer_.period();
    concealer_.preview_periodic(reference_.data(), kJumpFade);
  } else {
    return position;
  }
  const int searched = period - 1 + kJumpFade + voice::kDecimation;
  std::int64_t from = position - (period - 1);
  int max_offset = period - 1;
  if (available_run(from, searched) < searched) {
    from = position;
    max_offset = static_cast<int>(std::min<std::int64_t>(
        period - 1, available_run(position, searched) - kJumpFade - voice::kDecimation));
  }
  if (max_offset <= 0) return position;
  copy_ring(from, max_offset + kJumpFade + voice::kDecimation, linear_.data());
  return from + voice::best_alignment(reference_.data(), kJumpFade, linear_.data(), max_offset,
                                      scratch_);
}

void SeamlessReader::jump_to(std::int64_t position) {
  position = aligned_landing(position);
  if (main_ == Source::kRing) {
    start_fade(Source::kRing, position_, kJumpFade);
  } else if (main_ == Source::kConceal && !concealer_.faded_out()) {
    start_fade(Source::kConceal, 0, kJumpFade);
  } else {
    start_fade(Source::kSilence, 0, kJumpFade);
  }
  position_ = position;
  main_ = Source::kRing;
}

// Takes out one period (or, in silence, as much as the excess allows) by cross-fading the
// samples at position_ into those one period later.
void SeamlessReader::try_compress(std::int64_t excess) {
  const std::int64_t run =
      available_run(position_, kMaxPeriod + kPeriodWindow + voice::kDecimation);
  const std::int64_t longest = std::min<std::int64_t>(
      {kMaxPeriod, excess, run - kPeriodWindow - voice::kDecimation});
  if (longest < 1) return;
  const int max_lag = static_cast<int>(longest);
  copy_ring(position_, max_lag + kPeriodWindow + voice::kDecimation, linear_.data());
  const float power = voice::energy(linear_.data(), max_lag + kPeriodWindow) /
                      static_cast<float>(max_lag + kPeriodWindow);
  int lag = max_lag;
  if (power > kSilencePower) {
    if (max_lag < kMinPeriod) return;
    const voice::Period p =
        voice::find_period_forward(linear_.data(), kPeriodWindow, kMinPeriod, max_lag, scratch_);
    if (p.correlation < kRetimeCorrelation) {
      retime_wait_ = kRetryWait;
      return;
    }
    lag = p.lag;
  }
  start_fade(Source::kRing, position_, lag);
  position_ += lag;
  retime_wait_ = 2 * lag;
}

// Puts in one period: the samples at position_ cross-fade into the last period played, after
// which position_ plays on.
void SeamlessReader::try_stretch(std::int64_t shortfall) {
  const std::optional<voice::Period> p = recent_period();
  // In silence, just the shortfall.
  int lag = static_cast<int>(std::clamp<std::int64_t>(shortfall, 1, kMaxPeriod));
  if (p) {
    if (p->correlation < kRetimeCorrelation) {
      retime_wait_ = kRetryWait;
      return;
    }
    lag = p->lag;
  }
  if (available_run(position_, lag) < lag) return;
  start_fade(Source::kRing, position_, lag);
  main_ = Source::kReplay;
  replay_from_ = history_count_ - static_cast<std::uint64_t>(lag);
  replay_left_ = lag;
  retime_wait_ = 2 * lag;
}

void SeamlessReader::plan_block(std::int64_t target, std::int64_t count) {
  const std::int64_t avail = std::max<std::int64_t>(write_head_ - position_, 0);
  const std::int64_t need = target + count;
  if (!primed_) {
    if (avail < need) return;
    primed_ = true;
    if (main_ == Source::kConceal && !concealer_.faded_out()) {
      start_fade(Source::kConceal, 0, kMergeLength);
    } else {
      start_fade(Source::kSilence, 0, kStartFade);
    }
    main_ = Source::kRing;
    peak_.restart(avail);
    return;
  }
  peak_.note(avail, count);
  const std::int64_t peak = peak_.highest();
  short_ = peak < need - kMinPeriod / 2;
  if (fade_length_ > 0 || main_ == Source::kReplay) return;
  const std::int64_t excess = avail - need;
  if (excess > kGrossExcess) {
    const std::int64_t landing = write_head_ - need;
    const std::int64_t newest = first_delivered(landing);
    // The newest samples do not reach back as far as the target yet: the samples playing play
    // on while they last through this block and a jump's cross-fade after it, and the newest
    // run grows meanwhile; but never more of them than the target's worth.
    if (newest > landing && main_ == Source::kRing) {
      const std::int64_t ahead = available_run(position_, need + 1);
      if (ahead >= count + kJumpFade && ahead <= need) return;
    }
    jump_to(newest);
    // A landing past a hole leaves the queue short: it is judged afresh from there, so that
    // the periods put in grow it to the target.
    if (newest > landing) peak_.restart(write_head_ - position_);
    return;
  }
  if (main_ != Source::kRing || retime_wait_ > 0) return;
  // The queue is brought back to the target from either side as soon as a whole period fits
  // (a stretch by up to half the shortest period either way is left alone), so that the
  // latency stays that of the target whatever the gaps did.
  if (excess > kMinPeriod / 2) {
    try_compress(excess);
  } else if (short_ && avail >= count) {
    try_stretch(need - peak);
  }
}

bool SeamlessReader::read(std::span<float> out, std::int64_t target, std::int64_t write_head) {
  write_head_ = write_head;
  starved_ = false;
  plan_block(target, static_cast<std::int64_t>(out.size()));
  block_play_position_ = play_position();
  for (float& y : out) y = next_sample();
  return starved_;
}

}  // namespace corvella
