// Offline processing of a raw float recording through the voice chain into a WAV file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvella {

// The most samples a WAV header can describe: its RIFF size field (36 + 4 N) is the first to
// overflow 32 bits.
inline constexpr std::uint64_t kMaxWavSamples = (std::uint64_t{0xFFFFFFFF} - 36) / 4;

// Reads the recording, runs it through the voice chain and writes the WAV file block by block,
// in constant memory whatever the length. Regular files, pipes and devices all serve as input
// or output. Returns the exit status: 0 on success, 1 on failure (message already printed).
// `max_samples` is the longest input accepted; longer ones are refused without leaving a
// partial output behind.
int process_file(const std::string& input_path, const std::string& output_path,
                 std::optional<float> gain_db, std::uint64_t max_samples = kMaxWavSamples);

}  // namespace corvella
