// The six singer slots shared by receiver, audio, statistics and window threads: the cells the
// real-time path reads and writes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/shared_text.h"
#include "base/units.h"
#include "dsp/voice_chain.h"
#include "jitter/jitter_buffer.h"

namespace corvella {

constexpr std::size_t kSlotCount = 6;
constexpr std::uint64_t kSlotTakeoverMs = 30000;  // a silent phone loses its slot after this
constexpr std::size_t kWaveHistory = 256;
constexpr std::size_t kWaveSpan = 480;     // samples per wave-history entry (10 ms)
constexpr float kGateShutGain = 0.01f;     // a gate gain below this counts as shut

struct SingerSlot {
  SingerSlot(std::uint64_t index, std::int64_t fixed_target, std::int64_t max_target,
             ReaderMode mode = ReaderMode::kConceal);

  const std::uint64_t slot_index;
  JitterBuffer jitter;
  std::atomic<std::uint64_t> phone_id{0};
  std::atomic<std::uint64_t> last_seen_ms{0};
  VoiceSettings settings;
  SharedText address;  // the phone's IP address as text, set when it is given the slot

  // Audio thread only, under chain_lock (taken before the jitter reader lock).
  std::mutex chain_lock;
  VoiceChain chain;
  StereoReverb reverb;
  std::array<float, kMaxBlockFrames> scratch{};
  std::uint64_t wave_count = 0;
  float wave_peak = 0.0f;
  // Feeds the chain output of one block into the wave history (under chain_lock).
  void record_wave(std::span<const float> chain_output);

  std::array<std::atomic<float>, kWaveHistory> wave_history{};
  std::atomic<std::uint64_t> wave_write_index{0};  // release by audio, acquire by window
  std::atomic<float> output_peak{0.0f};
  // Audio thread: the noise filter is on and held the last block shut (signal below threshold).
  std::atomic<bool> gate_shut{false};
  std::atomic<float> queued_ms{0.0f};
  std::atomic<std::uint64_t> dropouts_per_second{0};
};

class SlotTable {
 public:
  SlotTable(std::int64_t fixed_target, std::int64_t max_target,
            ReaderMode mode = ReaderMode::kConceal);
  SingerSlot& operator[](std::size_t i) { return *slots_[i]; }
  const SingerSlot& operator[](std::size_t i) const { return *slots_[i]; }
  static constexpr std::size_t size() { return kSlotCount; }

  // The phone's own slot, else the first free or taken-over slot, else null. Does not assign.
  SingerSlot* find_slot(std::uint64_t phone_id, std::uint64_t now_ms);

 private:
  std::array<std::unique_ptr<SingerSlot>, kSlotCount> slots_;
};

}  // namespace corvella
