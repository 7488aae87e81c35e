/*
 * Builds the rings up front, then fans each block out to all seven.
 */
#include "mics/voice_taps.h"

namespace corvella {

VoiceTaps::VoiceTaps() : all_(kSingers, kCapacityFrames) {
  for (auto& ring : singers_) ring = std::make_unique<FrameRing>(1, kCapacityFrames);
}

void VoiceTaps::write(std::span<const float* const, kSingers> voices, std::size_t frames) {
  for (std::size_t k = 0; k < kSingers; ++k) {
    // A one-pointer span: slot k's voice is this ring's single channel.
    singers_[k]->write(voices.subspan(k, 1), frames);
  }
  all_.write(voices, frames);
}

}  // namespace corvella
