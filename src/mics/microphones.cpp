#include "mics/microphones.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "pipewire_sources.h"

namespace corvella {
namespace {

// How often a missing server is looked for, and the descriptions brought up to date.
constexpr int kRoundMs = 1000;

class RunningMicrophones final : public Microphones {
 public:
  explicit RunningMicrophones(MicrophonesStart start)
      : start_(std::move(start)), sources_(*start_.taps, wake_) {}

  // The thread is not joinable if it never started. The flag is set before wake_ is raised, so the
  // woken thread finds it set.
  ~RunningMicrophones() override {
    if (thread_.joinable()) {
      stopping_.store(true, std::memory_order_release);
      wake_.raise();
      thread_.join();
    }
  }

  // The first try, on the caller's thread; the line to print.
  std::string open() {
    const std::string error = sources_.connect();
    const std::string line =
        error.empty() ? microphones_published_line() : microphones_off_line(error);
    if (start_.status) start_.status->set(line);
    if (error.empty()) describe_all();
    return line;
  }

  std::string start_thread() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      return std::string("cannot start the microphones' thread: ") + error.what();
    }
    return {};
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "microphones");
    while (!stopping_.load(std::memory_order_acquire)) {
      wake_.wait(kRoundMs);
      if (stopping_.load(std::memory_order_acquire)) break;
      if (sources_.connected() && sources_.broken()) {
        sources_.disconnect();
        report(microphones_lost_line());
      }
      if (sources_.connected() && sources_.take_manager_left()) {
        report(microphones_unlinked_line());
        // A source that the session manager had linked would hold its successor up: it waits
        // forever for that node's ports and links nothing at all meanwhile (WirePlumber 0.4).
        // Published anew before it comes back, they are new nodes to it, and there when it
        // looks for a recorder's target (one it cannot find at once is given the default).
        sources_.republish();
      }
      if (!sources_.connected()) {
        // Failed tries print nothing: the first line already said why.
        if (sources_.connect().empty()) report(microphones_published_line());
      }
      if (sources_.connected() && sources_.take_manager_back()) {
        report(microphones_published_line());
      }
      if (sources_.connected()) describe_all();
    }
  }

  void describe_all() {
    for (std::size_t k = 0; k < VoiceTaps::kSingers; ++k) {
      const std::string nickname = start_.nickname ? start_.nickname(k) : std::string();
      sources_.describe(k, singer_source_description(k, nickname));
    }
  }

  void report(const std::string& line) {
    if (start_.status) start_.status->set(line);
    if (start_.print) start_.print(line);
  }

  MicrophonesStart start_;
  WakeEvent wake_;  // raised on loss, when the session manager goes or comes, and to stop
  // Declared after wake_, which it refers to, so it is destroyed first, while PipeWire's thread
  // may still raise the event.
  PipeWireSources sources_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::string singer_source_name(std::size_t index) {
  return "corvella_singer_" + std::to_string(index + 1);
}

std::string singer_source_description(std::size_t index, const std::string& nickname) {
  // Slot 1 with nickname Ada gives "Corvella singer 2 (Ada)".
  std::string text = "Corvella singer " + std::to_string(index + 1);
  if (!nickname.empty()) text += " (" + nickname + ")";
  return text;
}

std::string microphones_published_line() {
  return "microphones: \"Corvella singers\" (6 channels, singer k on channel k) and \"Corvella "
         "singer 1\" … \"Corvella singer 6\" as PipeWire sources";
}

std::string microphones_off_line(const std::string& why) { return "microphones are off: " + why; }

std::string microphones_lost_line() {
  return "microphones: PipeWire went away; Corvella publishes them again when it is back";
}

std::string microphones_unlinked_line() {
  return "microphones: PipeWire's session manager went away, so nothing is linked to them; "
         "Corvella publishes them again when it is back";
}

StartedMicrophones start_microphones(MicrophonesStart start) {
  // On the heap, because the thread keeps this address while ownership moves to the caller.
  auto microphones = std::make_unique<RunningMicrophones>(std::move(start));
  std::string line = microphones->open();
  if (std::string error = microphones->start_thread(); !error.empty()) {
    return {nullptr, microphones_off_line(error)};
  }
  return {std::move(microphones), std::move(line)};
}

}  // namespace corvella
