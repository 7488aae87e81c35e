// The reader that never lets a voice stop: it conceals what the network did not deliver
// (continuing the voice from its own recent output) and changes the amount queued by
// time-scale modification, a whole period taken out or put in where the voice is periodic, or
// any stretch of silence; it jumps only for a gross excess, with a cross-fade in phase with
// what plays, onto samples that were delivered.
//
// Every change of source (into a continuation, back into real samples, over a period taken out
// or put in, over a jump) is a cross-fade, so no edge steps. All buffers are members sized at
// construction; a block does at most one period search and one alignment search.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "concealer.h"
#include "queue_peak.h"
#include "voice_analysis.h"

namespace corvella {

class SeamlessReader {
 public:
  explicit SeamlessReader(const std::atomic<float>* ring);

  // Fills out (at most 256 samples) with target samples to keep queued beyond the block and
  // the writer's write_head. Returns true when some of it was concealed for lack of samples.
  bool read(std::span<float> out, std::int64_t target, std::int64_t write_head);
  // A new stream: the reader starts over at position 0, the old voice fading out meanwhile.
  void restart();
  // Every position below this has been consumed; the writer may reuse their cells.
  std::int64_t read_head() const;
  // The stream position the first sample of the last block played, or stood in for: where a
  // fade out of the stream stood, a replayed period's own position, or where a continuation
  // will resume.
  std::int64_t block_play_position() const { return block_play_position_; }

  // Ring marker of a position the network did not deliver.
  static float missing() { return std::numeric_limits<float>::quiet_NaN(); }

 private:
  enum class Source : std::uint8_t { kSilence, kRing, kReplay, kConceal };

  std::int64_t play_position() const;
  void plan_block(std::int64_t target, std::int64_t count);
  float next_sample();
  float main_sample();
  float fade_source_sample();
  float conceal_sample();
  bool sample_at(std::int64_t position, float& value) const;
  std::int64_t available_run(std::int64_t from, std::int64_t limit) const;
  void copy_ring(std::int64_t from, int n, float* dst) const;
  const float* recent_history(int n);
  void begin_concealment();
  bool try_merge();
  void try_compress(std::int64_t excess);
  void try_stretch(std::int64_t shortfall);
  std::optional<voice::Period> recent_period();
  std::int64_t first_delivered(std::int64_t from) const;
  std::int64_t aligned_landing(std::int64_t position);
  void jump_to(std::int64_t position);
  void start_fade(Source from, std::int64_t from_position, int length);

  static constexpr int kHistorySize = 4096;

  const std::atomic<float>* ring_;
  std::int64_t write_head_ = 0;  // as loaded at the start of the block

  // The source playing after any cross-fade ends.
  Source main_ = Source::kSilence;
  std::int64_t position_ = 0;  // next ring position of the main source
  std::uint64_t replay_from_ = 0;
  int replay_left_ = 0;
  bool primed_ = false;

  // The source being faded out, and the fade's progress.
  Source fade_from_ = Source::kSilence;
  std::int64_t fade_position_ = 0;
  int fade_length_ = 0;
  int fade_done_ = 0;

  // Output samples until the next change of amount queued may start.
  int retime_wait_ = 0;
  // Output samples since the last full analysis, for reusing it in a gap that follows closely.
  std::int64_t since_analysis_ = 1 << 30;
  // A merge tried and failed at this position and write_head is not tried again.
  std::int64_t failed_merge_position_ = -1;
  std::int64_t failed_merge_head_ = -1;
  bool starved_ = false;
  // The queue has stayed short of the target: a continuation that runs out of samples holds its
  // position, so that the queue grows by the gap instead of the late samples being dropped.
  bool short_ = false;
  std::int64_t block_play_position_ = 0;
  QueuePeak peak_;

  std::array<float, kHistorySize> history_{};
  std::uint64_t history_count_ = 0;
  std::array<float, voice::Concealer::kHistorySpan + voice::kMaxPeriod * 2> linear_{};
  std::array<float, voice::kPeriodWindow> reference_{};
  voice::AnalysisScratch scratch_;
  voice::Concealer concealer_;
};

}  // namespace corvella
