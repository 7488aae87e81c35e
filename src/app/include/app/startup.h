// The program's entry and start-up sequence.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvella {

struct RunConfig;
class SettingsStore;
enum class ReaderMode;

// Runs the program with its arguments (program name excluded) and returns the exit status.
// Headless live mode returns 0 after a stop signal (SIGTERM, SIGINT) and the shutdown.
int run_program(const std::vector<std::string>& args);

// The line (with its line feed) that says which jitter target is used instead when --jitter, or
// --max in adaptive mode, asks for more than the jitter buffer can hold; nothing otherwise.
std::optional<std::string> jitter_ceiling_note(const RunConfig& config);

// The jitter buffers' reader: concealing, unless settings.json holds "conceal": false.
ReaderMode jitter_reader_mode(SettingsStore& store);

// Ends the process after a fatal start-up error: the message on standard error, the error
// window when one can be shown, then exit status 1.
[[noreturn]] void fail_at_startup(const std::string& message);

}  // namespace corvella
