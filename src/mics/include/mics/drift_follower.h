// The reading end of a FrameRing on another clock: the audio worker writes at the output
// device's pace (the phones' streams follow it), a PipeWire source is read at the graph's. The
// follower resamples by a ratio that a PI controller keeps such that the most frames left in
// the ring after a read, over the last few reads, stay at a small target: drift of either clock
// is absorbed without underruns or a growing delay. The target is one writer's block (as the
// clocks slip, one read finds a block fewer) or the most by which what arrives between reads
// fell short of what a read takes (jitter of either side), whichever is larger, plus a margin.
// Only shortfalls count: a read that comes late finds more, which is no risk, and a late read
// that is not made up for leaves a backlog, not a need for more stock. Runs on the reading
// thread only; never allocates after construction.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mics/frame_ring.h"

namespace corvella {

class DriftFollower {
 public:
  // Frames of margin kept above that: the scheduling jitter the reader tolerates beyond it.
  static constexpr double kMarginFrames = 96.0;
  // Largest correction of the rate, either way (the clocks differ by far less).
  static constexpr double kMaxCorrection = 0.002;
  // A backlog this far above the target (10 ms) is dropped at once rather than played out
  // slowly: at the largest correction a 10 ms backlog takes 5 s to drain, and a reader held up
  // for a moment (the graph re-linking, a quantum change) leaves several times that.
  static constexpr double kJumpFrames = 480.0;
  // A smaller backlog that came at once is dropped too when every pull for kLingerSeconds has
  // left the ring more than kLingerFrames above the target: the reader was held up and did not
  // catch up (a late graph cycle followed by an early one leaves no backlog after the next
  // pull), and draining it at the largest correction would keep the recording late for
  // seconds. "At once" is a pull after which the ring stood more than a block and
  // kLingerFrames (2 ms) above where the last one left it, or one that came kLingerFrames late
  // and left it more than kLingerFrames above: a graph whose quantum is one writer's block
  // leaves just one block behind when it loses a cycle, as many as the writer adds now and then
  // when its clock is the faster one. A backlog that grows slowly is drift, for the controller.
  static constexpr double kLingerFrames = 96.0;
  static constexpr double kLingerSeconds = 0.1;

  // Reads `ring` at up to `max_frames` output frames per pull; `rate` is the nominal rate
  // of both sides in frames per second.
  DriftFollower(FrameRing& ring, std::size_t max_frames, double rate);

  // Writes `frames` frames (interleaved, ring.channels() per frame) into `out`. Silence while
  // priming: after the start and after an underrun the ring fills to the target first.
  // `elapsed` is the reader's time since its previous pull, in frames at the nominal rate (a
  // pull on time: the previous pull's frames).
  void pull(std::span<float> out, std::size_t frames, double elapsed);
  // Forgets everything: the next pull primes again, keeping only the newest frames.
  void reset();

  // Input frames per output frame (1 + correction).
  double ratio() const { return ratio_; }
  // What the last pull left in the ring, and the level the controller aims at.
  double leftover() const { return leftover_; }
  double target() const { return target_; }
  // Any thread: pulls that found too few frames, and backlogs dropped at once.
  std::uint64_t underruns() const { return underruns_.load(std::memory_order_relaxed); }
  std::uint64_t jumps() const { return jumps_.load(std::memory_order_relaxed); }

 private:
  void track_arrivals(double arrival, double taken);
  double drop_backlog(double error, double surplus, double lateness, std::size_t frames);
  double track_level(double error, std::size_t frames);
  void forget_level();
  void control(double error, std::size_t frames);
  void shift_in(const float* frame);
  void interpolate(float* out) const;
  void prime(std::size_t frames);

  FrameRing& ring_;
  std::size_t channels_;
  std::size_t max_frames_;
  double rate_;
  std::vector<float> stage_;    // input frames of one pull
  std::vector<float> history_;  // four input frames per channel: x[-1], x[0], x[1], x[2]
  double frac_ = 0.0;           // position between x[0] and x[1]
  double ratio_ = 1.0;
  double integral_ = 0.0;
  double smoothed_error_ = 0.0;
  double leftover_ = 0.0;
  double target_ = 0.0;
  bool primed_ = false;
  std::size_t last_frames_ = 0;    // what the previous pull was asked for
  double sudden_backlog_ = 0.0;    // frames one pull found beyond what it took, not yet caught up
  double lingering_frames_ = 0.0;  // output frames since then
  // How far arrivals between reads fell short of a read, over the current and the previous
  // window.
  double window_frames_ = 0.0;
  double shortfall_max_ = 0.0;
  double shortfall_now_ = 0.0;
  double shortfall_before_ = 0.0;
  bool window_started_ = false;
  // The highest error after a pull in the current and the previous span (track_level).
  double level_peak_now_ = 0.0;
  double level_peak_before_ = 0.0;
  double level_frames_ = 0.0;
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> jumps_{0};
};

}  // namespace corvella
