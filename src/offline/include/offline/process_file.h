// Offline processing of a raw float recording through the voice chain into a WAV file.
#pragma once

#include <optional>
#include <string>

namespace corvella {

// Returns the exit status: 0 on success, 1 on failure (message already printed).
int process_file(const std::string& input_path, const std::string& output_path,
                 std::optional<float> gain_db);

}  // namespace corvella
