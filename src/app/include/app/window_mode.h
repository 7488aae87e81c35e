// Window mode: the main window on the main thread, then the orderly shutdown that headless mode
// shares.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "audio/output.h"
#include "base/shared_text.h"
#include "discovery/discovery.h"
#include "mics/microphones.h"
#include "web/qr_code.h"

namespace corvella {

class SettingsStore;
class SlotTable;

// What the live program takes down when it stops.
struct LiveParts {
  std::unique_ptr<OutputStream> output;
  std::unique_ptr<Microphones> microphones;  // null when they are off
  std::string instance_name;
  AdvertisementHandle advertisement;  // null when advertising failed
};

struct WindowModeStart {
  LiveParts parts;
  std::string output_description;
  std::shared_ptr<const SharedText> microphones_status;  // the microphones' current line
  std::shared_ptr<const SharedText> shown_name;  // what phones see; the window shows it
  std::shared_ptr<const SharedText> discovery_failure;  // why phones cannot find us, or empty
  // Raised by a stop signal: the window closes as if the user had closed it. May be null.
  std::shared_ptr<const std::atomic<bool>> stop_request;
  std::shared_ptr<SlotTable> slots;
  std::string web_address;     // the browser phones' page, empty when they are off
  std::optional<QrCode> web_qr;
};

// Runs the window until the user closes it (or a stop signal does), shuts down, and returns the
// exit status (0).
int run_window_mode(WindowModeStart start);

// With DISPLAY set (even empty) the window must use X11, so WAYLAND_DISPLAY is removed.
void prepare_window_environment();

// Final settings save, withdrawal of the advertisement, then the audio stop (the microphones
// before the output that feeds them), in that order.
void shut_down(SettingsStore& store, LiveParts parts);

}  // namespace corvella
