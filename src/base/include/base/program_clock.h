// One monotonic start instant for the whole process, set on first use.
#pragma once

#include <cstdint>

namespace corvella::program_clock {

double now_s();            // seconds since start (whole seconds + ns / 1e9)
std::uint64_t now_ms();    // whole milliseconds since start (s * 1000 + ns / 1e6)

}  // namespace corvella::program_clock
