// The singers as microphones for every application: while a PipeWire server runs, one mono
// source per singer slot ("Corvella singer 1" … "Corvella singer 6") and one six-channel source
// ("Corvella singers") carry each singer's dry voice, after the voice chain and volume and
// before reverb and mix. A thread of their own connects to PipeWire, publishes them again when
// the server or its session manager comes back, and keeps their descriptions in step with the
// singers' nicknames.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/shared_text.h"
#include "mics/voice_taps.h"

namespace corvella {

// The node name of slot `index`'s source ("corvella_singer_1" for slot 0) and of the
// six-channel source.
std::string singer_source_name(std::size_t index);
inline constexpr const char* kAllSingersSourceName = "corvella_singers";
inline constexpr const char* kAllSingersDescription = "Corvella singers";
// "Corvella singer 1", or "Corvella singer 1 (Anna)" while a phone with a nickname sings there.
std::string singer_source_description(std::size_t index, const std::string& nickname);

// What the microphones say: the line naming the sources once they are published, the line
// saying they are off and why, the line when PipeWire goes away and the one when only its
// session manager does (nothing links the sources then).
std::string microphones_published_line();
std::string microphones_off_line(const std::string& why);
std::string microphones_lost_line();
std::string microphones_unlinked_line();

struct MicrophonesStart {
  std::shared_ptr<VoiceTaps> taps;
  // The nickname of the phone singing in slot `index`, or empty. Called on the microphones'
  // thread about once a second.
  std::function<std::string(std::size_t index)> nickname;
  // Prints one line (its text, without the line feed) after start-up: loss and return.
  std::function<void(const std::string& line)> print;
  // Holds the current state line (the last one printed) for the window.
  std::shared_ptr<SharedText> status;
};

// The running microphones; destroying it withdraws the sources.
class Microphones {
 public:
  virtual ~Microphones() = default;
};

struct StartedMicrophones {
  std::unique_ptr<Microphones> handle;
  std::string line;  // published, or off and why; for the caller to print
};

// Connects once on the caller's thread (published, or the reason why not in `line`), then
// keeps trying once a second while PipeWire is away, and publishes anew when the session
// manager comes back. Nothing else depends on the outcome.
StartedMicrophones start_microphones(MicrophonesStart start);

}  // namespace corvella
