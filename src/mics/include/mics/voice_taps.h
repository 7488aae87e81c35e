// The singers' dry voices on their way to the microphones: the audio worker writes each block
// of every slot (silence for a free one) into one ring per singer's mono source and into the
// six-channel ring of the source that carries them all. Each ring has one reader.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include "mics/frame_ring.h"

namespace corvella {

class VoiceTaps {
 public:
  static constexpr std::size_t kSingers = 6;
  // About 170 ms at 48 kHz: far beyond what a reader keeps, room for a late reader's wake-up.
  static constexpr std::size_t kCapacityFrames = 8192;

  VoiceTaps();

  // Audio worker: one block of `frames` frames; a null voice is a silent slot. A ring without
  // room (nobody reads it) drops the block.
  void write(std::span<const float* const, kSingers> voices, std::size_t frames);

  FrameRing& singer(std::size_t index) { return *singers_[index]; }
  FrameRing& all() { return all_; }

 private:
  std::array<std::unique_ptr<FrameRing>, kSingers> singers_;
  FrameRing all_;
};

}  // namespace corvella
