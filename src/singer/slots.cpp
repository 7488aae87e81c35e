#include "singer/slots.h"

#include <cmath>

namespace corvella {

SingerSlot::SingerSlot(std::uint64_t index, std::int64_t fixed_target, std::int64_t max_target,
                       ReaderMode mode)
    : slot_index(index), jitter(fixed_target, max_target, mode) {
  for (std::atomic<float>& cell : wave_history) cell.store(0.0f, std::memory_order_relaxed);
}

void SingerSlot::record_wave(std::span<const float> chain_output) {
  for (const float y : chain_output) {
    const float magnitude = std::fabs(y);
    if (magnitude > wave_peak) wave_peak = magnitude;  // false for NaN: the peak stays
    if (++wave_count < kWaveSpan) continue;
    const std::uint64_t index = wave_write_index.load(std::memory_order_relaxed);
    wave_history[index % kWaveHistory].store(wave_peak, std::memory_order_relaxed);
    // Release: a window that sees the new index also sees the entry written above.
    wave_write_index.store(index + 1, std::memory_order_release);
    wave_peak = 0.0f;
    wave_count = 0;
  }
}

SlotTable::SlotTable(std::int64_t fixed_target, std::int64_t max_target, ReaderMode mode) {
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    slots_[i] = std::make_unique<SingerSlot>(i, fixed_target, max_target, mode);
  }
}

namespace {

// A stamp at or after `now_ms` (a packet handled after the caller read its clock) is no
// silence at all, rather than one of 2^64 ms.
bool silent_for_more_than(std::uint64_t last_seen_ms, std::uint64_t now_ms,
                          std::uint64_t limit_ms) {
  return now_ms > last_seen_ms && now_ms - last_seen_ms > limit_ms;
}

}  // namespace

SingerSlot* SlotTable::find_slot(std::uint64_t phone_id, std::uint64_t now_ms) {
  for (const auto& slot : slots_) {
    if (slot->phone_id.load(std::memory_order_relaxed) == phone_id) return slot.get();
  }
  for (const auto& slot : slots_) {
    const bool free = slot->phone_id.load(std::memory_order_relaxed) == 0;
    const std::uint64_t last_seen_ms = slot->last_seen_ms.load(std::memory_order_relaxed);
    if (free || silent_for_more_than(last_seen_ms, now_ms, kSlotTakeoverMs)) return slot.get();
  }
  return nullptr;
}

}  // namespace corvella
