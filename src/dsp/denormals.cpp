#include "dsp/denormals.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace corvella {

namespace {

#if defined(__x86_64__) || defined(__i386__)
// MXCSR: bit 15 flush-to-zero, bit 6 denormals-are-zero (SSE, which carries all float math).
constexpr std::uint64_t kFlushBits = 0x8040;
std::uint64_t read_mode() { return _mm_getcsr(); }
void write_mode(std::uint64_t mode) { _mm_setcsr(static_cast<unsigned>(mode)); }
#elif defined(__aarch64__)
// FPCR bit 24 (FZ) flushes subnormal inputs and results alike.
constexpr std::uint64_t kFlushBits = std::uint64_t{1} << 24;
std::uint64_t read_mode() {
  std::uint64_t mode;
  asm volatile("mrs %0, fpcr" : "=r"(mode));
  return mode;
}
void write_mode(std::uint64_t mode) { asm volatile("msr fpcr, %0" : : "r"(mode)); }
#else
constexpr std::uint64_t kFlushBits = 0;
std::uint64_t read_mode() { return 0; }
void write_mode(std::uint64_t) {}
#endif

}  // namespace

DenormalFlushScope::DenormalFlushScope() : saved_mode_(read_mode()) {
  write_mode(saved_mode_ | kFlushBits);
}

DenormalFlushScope::~DenormalFlushScope() { write_mode(saved_mode_); }

bool denormals_flushed() { return kFlushBits != 0 && (read_mode() & kFlushBits) == kFlushBits; }

}  // namespace corvella
