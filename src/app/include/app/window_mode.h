// Window mode: the main window on the main thread, then the orderly shutdown.
#pragma once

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

struct WindowModeStart {
  std::unique_ptr<OutputStream> output;
  std::string output_description;
  std::unique_ptr<Microphones> microphones;  // null when they are off
  std::shared_ptr<const SharedText> microphones_status;  // the microphones' current line
  std::string instance_name;
  std::shared_ptr<const SharedText> shown_name;  // what phones see; the window shows it
  AdvertisementHandle advertisement;  // null when advertising failed
  std::shared_ptr<const SharedText> discovery_failure;  // why phones cannot find us, or empty
  std::shared_ptr<SlotTable> slots;
  std::string web_address;     // the browser phones' page, empty when they are off
  std::optional<QrCode> web_qr;
};

// Runs the window until the user closes it, shuts down, and returns the exit status (0).
int run_window_mode(WindowModeStart start);

// With DISPLAY set (even empty) the window must use X11, so WAYLAND_DISPLAY is removed.
void prepare_window_environment();

// Final settings save, withdrawal of the advertisement, then the audio stop, in that order.
void shut_down(SettingsStore& store, AdvertisementHandle advertisement,
               const std::string& instance_name, std::unique_ptr<OutputStream> output);

}  // namespace corvella
