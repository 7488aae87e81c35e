// One PipeWire client set-up at a time in this process. The microphones connect to PipeWire
// themselves, and the output reaches it through ALSA's PipeWire plugin, which makes a client of
// its own on every open. After a server restart both set up at once, and the output's open was
// seen to hang for good while the microphones connected; so the two take turns.
#pragma once

#include <mutex>

namespace corvella {

// Held by the output while it opens "default", and by the microphones while they connect.
std::timed_mutex& pipewire_setup_mutex();

}  // namespace corvella
