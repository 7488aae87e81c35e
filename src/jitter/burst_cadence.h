// How much audio a phone's packets bring at a time. Some senders do not send each packet as it
// is made but several together: a browser's page posts what its audio thread collected when its
// own timers run, in bursts of two packets every 20 ms (Firefox) or four every 40 ms (WebKit).
// The reader must then hold a burst's worth of audio, whatever the network does: that part of the
// delay is the sender's, not the link's. Writer's thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace corvella {

class BurstCadence {
 public:
  // Packets that arrive within this time of the one before belong to its burst: far under the
  // 10 ms between packets a phone makes, far over the spread of one burst's arrivals.
  static constexpr double kBurstGap_s = 0.002;
  // Bursts are measured up to this much audio (100 ms); longer ones count as that long.
  static constexpr std::int64_t kLongestBurst = 4800;

  // One packet of `samples` arrived at `now_s`.
  void note_packet(double now_s, std::int64_t samples) {
    if (burst_packets_ > 0 && now_s - last_arrival_s_ > kBurstGap_s) finish_burst();
    last_arrival_s_ = now_s;
    burst_samples_ += samples;
    ++burst_packets_;
  }

  // The audio, in samples, of the bursts the sender makes as a rule, or 0 when it has none:
  // bursts of this much brought two packets in five of the recent ones, three in four came in
  // one of at most this much, and so did nineteen in twenty. A sender's own bursts are regular
  // (four every 40 ms, or pairs between single packets); a link's are not: one that holds
  // packets back and lets them go together makes bursts of every size, the longer ones rarer,
  // and that waiting is the link's delay, which the ceiling bounds.
  std::int64_t samples_per_burst() const {
    const std::int64_t usual = at_most(kUsualShare);
    if (usual == 0 || at_most(kNearlyAllShare) > usual) return 0;
    return weights_[bin_of(usual)] >= total() * kRegularShare ? usual : 0;
  }

 private:
  static constexpr std::int64_t kBinSamples = 48;  // 1 ms of audio
  static constexpr std::size_t kBins = kLongestBurst / kBinSamples;
  static constexpr double kRegularShare = 0.4;
  static constexpr double kUsualShare = 0.75;
  static constexpr double kNearlyAllShare = 0.95;
  // Each packet's weight falls to a half after about 140 more packets (1.4 s at 10 ms).
  static constexpr double kDecayPerPacket = 0.995;

  static std::size_t bin_of(std::int64_t samples) {
    return samples <= 0 ? 0 : static_cast<std::size_t>((samples - 1) / kBinSamples);
  }

  double total() const {
    double sum = 0.0;
    for (double weight : weights_) sum += weight;
    return sum;
  }

  // The burst audio at or below which `share` of the recent packets came; 0 with none yet.
  std::int64_t at_most(double share) const {
    const double wanted = total() * share;
    if (wanted <= 0.0) return 0;
    double smaller = 0.0;
    for (std::size_t bin = 0; bin < kBins; ++bin) {
      smaller += weights_[bin];
      if (smaller >= wanted) return static_cast<std::int64_t>(bin + 1) * kBinSamples;
    }
    return kLongestBurst;
  }

  void finish_burst() {
    double decay = 1.0;
    for (std::int64_t i = 0; i < burst_packets_; ++i) decay *= kDecayPerPacket;
    for (double& weight : weights_) weight *= decay;
    const std::int64_t samples = burst_samples_ < kLongestBurst ? burst_samples_ : kLongestBurst;
    weights_[bin_of(samples)] += static_cast<double>(burst_packets_);
    burst_samples_ = 0;
    burst_packets_ = 0;
  }

  std::array<double, kBins> weights_{};  // packets, by the audio of the burst they came in
  double last_arrival_s_ = 0.0;
  std::int64_t burst_samples_ = 0;
  std::int64_t burst_packets_ = 0;
};

}  // namespace corvella
