/*
 * Runs the main window on the calling thread, then takes the live parts down whether the window
 * closed normally or failed. The environment is settled before any window code runs. `start.parts`
 * stays owned here until the window returns, so the output and microphones outlive it.
 */
#include "app/window_mode.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/console.h"
#include "settings/settings_store.h"
#include "ui/windows.h"

namespace corvella {

void prepare_window_environment() {
  if (std::getenv("DISPLAY") != nullptr) {
    ::unsetenv("WAYLAND_DISPLAY");
  }
}

void shut_down(SettingsStore& store, LiveParts parts) {
  {
    // The lock covers just the save; withdrawing the advertisement and stopping the audio happen
    // without holding the store.
    std::lock_guard lock(store.mutex());
    store.save(true);
  }
  if (parts.advertisement) {
    stop_advertising(std::move(parts.advertisement), parts.instance_name);
  }
  // The sources are withdrawn before the output that feeds them stops.
  parts.microphones.reset();
  parts.output.reset();
}

int run_window_mode(WindowModeStart start) {
  prepare_window_environment();
  MainWindowStart window{
      .output_description = start.output_description,
      .microphones_status = start.microphones_status,
      .computer_name = start.shown_name
                           ? start.shown_name
                           : std::make_shared<const SharedText>(start.parts.instance_name),
      .local_address_text = address_text(local_address()),
      .slots = start.slots,
      .web_address = start.web_address,
      .web_qr = start.web_qr,
      .discovery_failure = start.discovery_failure,
      .close_request = start.stop_request,
  };
  // A window that fails is reported, but the settings are still saved and the parts still taken
  // down.
  if (const auto error = run_main_window(std::move(window))) {
    print_err("window failed: " + *error + "\n");
  }
  shut_down(SettingsStore::instance(), std::move(start.parts));
  return 0;
}

}  // namespace corvella
