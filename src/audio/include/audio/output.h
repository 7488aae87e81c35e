// The audio output: render and mix (with the measure-mode click probe) and the ALSA stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvella {

class SlotTable;
class VoiceTaps;

// Last measured click latency in samples at 48 kHz, -1 when none (process-wide).
std::atomic<std::int64_t>& measured_latency();

// The running output: owns the PCM, its worker thread and the render state.
// Destroying it stops the worker and closes the PCM.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
};

struct OpenedOutput {
  std::unique_ptr<OutputStream> stream;  // null on failure
  std::string description;               // the description line on success
  std::string error;                     // the failure text otherwise
};

// Called with the new description line whenever a lost output plays again.
using OutputReopened = std::function<void(const std::string& description)>;

// Opens ALSA "default" with the best configuration, a fixed period of `buffer_frames` frames
// or the system default, and starts playing the mix of `slots`. Problems of the running
// output are printed as "audio: ..." lines on standard error, repeats at most once a second.
// When the output is lost (the sound server went away), it is opened again with the same
// negotiation every second until it plays, and `reopened` is told.
// `taps`, when given, receives every slot's dry voice (the microphones).
OpenedOutput open_output(std::shared_ptr<SlotTable> slots, std::uint32_t buffer_frames,
                         bool measure, OutputReopened reopened = {},
                         std::shared_ptr<VoiceTaps> taps = nullptr);

}  // namespace corvella
