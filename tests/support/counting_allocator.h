// Replaces the global allocation functions with ones that count every C++ allocation of the
// process, so tests can check that a real-time path never touches the heap. Include it in exactly
// one source file of a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace corvella::test {
inline std::atomic<std::uint64_t> allocation_counter{0};
inline std::uint64_t allocation_count() {
  return allocation_counter.load(std::memory_order_relaxed);
}
}  // namespace corvella::test

// GCC cannot tell that this operator new is the malloc behind the free below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  corvella::test::allocation_counter.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
