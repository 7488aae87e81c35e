// The singers as microphones in the live program: the settings switch, the nickname lookup the
// sources' descriptions follow, and the start that prints one line either way.
#pragma once

#include <memory>
#include <string>

#include "base/shared_text.h"
#include "mics/microphones.h"
#include "mics/voice_taps.h"

namespace corvella {

class SettingsStore;
class SlotTable;

// The settings switch: on unless "microphones" is stored as exactly false.
bool microphones_enabled(SettingsStore& store);

struct AppMicrophones {
  std::unique_ptr<Microphones> handle;  // null when off
  std::string line;                     // the start-up line: published, or off and why
};

// Publishes the sources reading `taps` (null when the switch is off: nothing is published and
// the line says so). The state line goes to `status` now and on every change after.
AppMicrophones start_app_microphones(std::shared_ptr<VoiceTaps> taps,
                                     std::shared_ptr<SlotTable> slots, SettingsStore& store,
                                     std::shared_ptr<SharedText> status);

}  // namespace corvella
