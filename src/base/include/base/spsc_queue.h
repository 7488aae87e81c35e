// A fixed-capacity queue between exactly one producer thread and one consumer thread, with
// no lock and no allocation after construction: the real-time side can hand messages to an
// ordinary thread without ever waiting for it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>
#include <type_traits>

namespace corvella {

// `Capacity` slots of trivially copyable messages. push() fails when the queue is full (the
// caller counts what it could not hand over); pop() gives nothing when it is empty.
template <typename T, std::size_t Capacity>
class SpscQueue {
  static_assert(std::is_trivially_copyable_v<T>, "messages are copied by value");
  static_assert(Capacity > 0 && (Capacity & (Capacity - 1)) == 0, "capacity is a power of two");

 public:
  // Producer side only.
  bool push(const T& message) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    // Acquire: the consumer's read of the slot it freed happens before we overwrite it.
    if (tail - head_.load(std::memory_order_acquire) == Capacity) return false;
    slots_[tail & (Capacity - 1)] = message;
    // Release: the message is written before the consumer can see the new tail.
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Consumer side only.
  std::optional<T> pop() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
    const T message = slots_[head & (Capacity - 1)];
    head_.store(head + 1, std::memory_order_release);
    return message;
  }

  static constexpr std::size_t capacity() { return Capacity; }

 private:
  std::array<T, Capacity> slots_{};
  // Monotonic counts of messages pushed and popped; on separate cache lines so that the two
  // sides do not slow each other down.
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace corvella
