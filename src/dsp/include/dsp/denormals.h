// Subnormal floats in the signal path: flushed to zero by the processor.
//
// In digital silence every decaying state of the voice chain and the reverb (detectors, gate and
// level envelopes, low-cut and comb stores) sinks below the smallest normal float and stays
// there. Arithmetic on such subnormal values costs many times the normal price on common
// processors, so silence would become the most expensive thing to render. With flush-to-zero
// and denormals-are-zero set, subnormal results become 0 and subnormal inputs count as 0; for
// ordinary signals nothing audible changes (the affected values lie below 1.2e-38).
#pragma once

#include <cstdint>

namespace corvella {

// Sets flush-to-zero and denormals-are-zero for the calling thread for the life of the scope,
// then restores the thread's previous floating-point mode. On processors without such a mode
// it does nothing.
class DenormalFlushScope {
 public:
  DenormalFlushScope();
  ~DenormalFlushScope();
  DenormalFlushScope(const DenormalFlushScope&) = delete;
  DenormalFlushScope& operator=(const DenormalFlushScope&) = delete;

 private:
  std::uint64_t saved_mode_;
};

// True when the calling thread flushes subnormal floats to zero.
bool denormals_flushed();

}  // namespace corvella
