// Opens Corvella's windows over a slot table filled by a feeder thread instead of the network
// and audio threads: each --phone sings (meters, waveform, last_seen) between two instants.
//
//   corvella-ui-driver [--phone SLOT:ID_HEX[:START_S[:END_S]]]... [--level X] [--dropouts N]
//                      [--name TEXT] [--address TEXT] [--description TEXT]
//                      [--steady] [--gate-shut] [--discovery-failure TEXT]
//                      [--count-allocations] [--error MESSAGE]
//
// It ends when the window closes (after a forced settings save, like the live program) with
// status 0; with --error it shows the start-up error window and ends with status 1.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/program_clock.h"
#include "base/shared_text.h"
#include "settings/settings_store.h"
#include "singer/phone_settings.h"
#include "singer/slots.h"
#include "ui/windows.h"

// Counting allocator for --count-allocations: every C++ allocation of the process.
#include "counting_allocator.h"


namespace corvella {
namespace {

struct FakePhone {
  std::size_t slot = 0;
  std::uint64_t id = 0;
  double start_s = 0.0;
  double end_s = std::numeric_limits<double>::infinity();
  bool assigned = false;
  std::uint64_t entries = 0;
};

struct Options {
  std::vector<FakePhone> phones;
  float level = 0.3f;
  bool steady = false;  // a constant level instead of a slowly wobbling one
  bool gate_shut = false;  // the noise filter holds every phone shut
  std::string discovery_failure;
  std::uint64_t dropouts = 0;
  std::string name = "driver-host";
  std::string address = "10.1.2.3";
  std::string description = "driver output: no audio";
  bool count_allocations = false;
  std::optional<std::string> error;
};

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr, "corvella-ui-driver: %s\n", problem);
  std::exit(2);
}

FakePhone parse_phone(const std::string& argument) {
  FakePhone phone;
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t colon = argument.find(':', begin);
    parts.push_back(argument.substr(begin, colon - begin));
    if (colon == std::string::npos) break;
    begin = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 4) usage("--phone SLOT:ID_HEX[:START_S[:END_S]]");
  phone.slot = std::stoul(parts[0]);
  phone.id = std::stoull(parts[1], nullptr, 16);
  if (parts.size() > 2) phone.start_s = std::stod(parts[2]);
  if (parts.size() > 3) phone.end_s = std::stod(parts[3]);
  if (phone.slot >= kSlotCount || phone.id == 0) usage("bad --phone");
  return phone;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
      return argv[++i];
    };
    if (arg == "--phone") {
      options.phones.push_back(parse_phone(value()));
    } else if (arg == "--level") {
      options.level = std::stof(value());
    } else if (arg == "--steady") {
      options.steady = true;
    } else if (arg == "--gate-shut") {
      options.gate_shut = true;
    } else if (arg == "--discovery-failure") {
      options.discovery_failure = value();
    } else if (arg == "--dropouts") {
      options.dropouts = std::stoull(value());
    } else if (arg == "--name") {
      options.name = value();
    } else if (arg == "--address") {
      options.address = value();
    } else if (arg == "--description") {
      options.description = value();
    } else if (arg == "--count-allocations") {
      options.count_allocations = true;
    } else if (arg == "--error") {
      options.error = value();
    } else {
      usage(("unknown argument " + arg).c_str());
    }
  }
  return options;
}

void push_wave(SingerSlot& slot, float peak) {
  const std::uint64_t w = slot.wave_write_index.load(std::memory_order_relaxed);
  slot.wave_history[w % kWaveHistory].store(peak, std::memory_order_relaxed);
  slot.wave_write_index.store(w + 1, std::memory_order_release);
}

// What the receiver and the audio thread would do for a phone that sings, every 10 ms.
void feed(SlotTable& slots, std::vector<FakePhone>& phones, float level, bool steady,
          bool gate_shut, std::uint64_t dropouts) {
  SettingsStore& store = SettingsStore::instance();
  while (true) {
    const double now = program_clock::now_s();
    for (FakePhone& phone : phones) {
      if (now < phone.start_s) continue;
      SingerSlot& slot = slots[phone.slot];
      if (now >= phone.end_s) {
        // Gone quiet: the audio thread goes on writing silence into the wave history.
        if (phone.assigned) push_wave(slot, 0.0f);
        continue;
      }
      if (!phone.assigned) {
        VoiceSettingsValues values;
        {
          std::lock_guard lock(store.mutex());
          values = load_voice_settings(store, phone.id);
        }
        slot.settings.store(values);
        slot.address.set("192.168.1." + std::to_string(20 + phone.slot));
        slot.phone_id.store(phone.id);
        phone.assigned = true;
      }
      slot.last_seen_ms.store(program_clock::now_ms());
      // A wobbling level so the waveform moves.
      const float wobble = static_cast<float>(std::sin(0.9 * now + double(phone.slot)));
      const float peak = steady ? level : level * (0.6f + 0.4f * wobble);
      push_wave(slot, peak);
      // A shut noise filter mutes the output the meter shows; the wave history keeps moving.
      if (!gate_shut) atomic_peak_max(slot.output_peak, peak);
      slot.gate_shut.store(gate_shut);
      slot.queued_ms.store(20.0f + static_cast<float>(phone.slot));
      slot.dropouts_per_second.store(dropouts);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void report_allocations() {
  // Skip start-up, then report allocations per second of steady running.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  while (true) {
    const std::uint64_t before = corvella::test::allocation_count();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::uint64_t after = corvella::test::allocation_count();
    std::printf("allocations per second: %.1f\n", static_cast<double>(after - before) / 5.0);
    std::fflush(stdout);
  }
}

}  // namespace
}  // namespace corvella

int main(int argc, char** argv) {
  using namespace corvella;
  Options options = parse(argc, argv);
  if (options.error) {
    std::fprintf(stderr, "%s\n", options.error->c_str());
    show_error_window(*options.error);
    return 1;
  }
  program_clock::now_s();  // start the clock
  auto slots = std::make_shared<SlotTable>(0, 1200);
  std::thread(feed, std::ref(*slots), std::ref(options.phones), options.level, options.steady,
              options.gate_shut, options.dropouts)
      .detach();
  if (options.count_allocations) std::thread(report_allocations).detach();

  auto discovery_failure = std::make_shared<SharedText>(options.discovery_failure);
  MainWindowStart start{.output_description = options.description,
                        .microphones_status = {},
                        .computer_name = std::make_shared<const SharedText>(options.name),
                        .local_address_text = options.address,
                        .slots = slots,
                        .web_address = {},
                        .web_qr = {},
                        .discovery_failure = discovery_failure};
  if (const auto error = run_main_window(std::move(start))) {
    std::fprintf(stderr, "window failed: %s\n", error->c_str());
  }
  {
    SettingsStore& store = SettingsStore::instance();
    std::lock_guard lock(store.mutex());
    store.save(true);
  }
  std::fflush(stdout);
  // The feeder thread runs forever, like the live program's receiver.
  std::_Exit(0);
}
