// Where the simulated phones' audio comes from.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "options.h"

namespace phone {

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Fills `out` with the next mono samples; returns how many, fewer only at the end.
  virtual std::size_t read(std::span<float> out) = 0;
  // A live source (a pipe, the recorder) sets the pace itself: packets go out as they fill.
  virtual bool live() const { return false; }
};

// Set by SIGINT/SIGTERM: the phone stops streaming, prints its summary and ends.
bool stop_requested();
void install_stop_handlers();

// Opens the source the options choose; prints the reason and exits when it cannot.
std::unique_ptr<AudioSource> open_source(const Options& options);

}  // namespace phone
