// The windows: main window with phone panels and the singer overlay, and the start-up error window.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/shared_text.h"
#include "web/qr_code.h"

namespace corvella {

class SlotTable;

struct MainWindowStart {
  std::string output_description;
  // The microphones' line: the sources they publish, or why they are off. May be null.
  std::shared_ptr<const SharedText> microphones_status;
  // The name phones see; the advertisement may replace it while the window runs.
  std::shared_ptr<const SharedText> computer_name;
  std::string local_address_text;
  std::shared_ptr<SlotTable> slots;
  std::string web_address;      // the browser phones' page; empty when they are off
  std::optional<QrCode> web_qr;  // the same address as a QR code
  // While it holds a text, advertising has failed for that reason and phones must be given the
  // address by hand. May be null.
  std::shared_ptr<const SharedText> discovery_failure;
  // Raised by another thread (a stop signal): the window closes within a repaint, as if the user
  // had closed it. May be null.
  std::shared_ptr<const std::atomic<bool>> close_request = nullptr;
};

// Runs the main window until the user closes it or `close_request` is raised. Returns the
// toolkit's error text when the window cannot be opened or run, nothing after a normal close.
std::optional<std::string> run_main_window(MainWindowStart start);

// Shows the start-up error window with `message` until Quit or close. Returns false at once
// when no window can be opened.
bool show_error_window(const std::string& message);

}  // namespace corvella
