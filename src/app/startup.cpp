#include "app/startup.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app/cli.h"
#include "app/microphones_setup.h"
#include "app/statistics.h"
#include "app/stop_signals.h"
#include "app/web_phones.h"
#include "app/window_mode.h"
#include "audio/output.h"
#include "base/console.h"
#include "base/program_clock.h"
#include "base/shared_text.h"
#include "base/units.h"
#include "discovery/discovery.h"
#include "jitter/jitter_buffer.h"
#include "link/receive_loop.h"
#include "link/stream_socket.h"
#include "offline/process_file.h"
#include "settings/settings_store.h"
#include "singer/receiver.h"
#include "singer/slots.h"
#include "ui/windows.h"

namespace corvella {

namespace {

constexpr const char* kMeasureNote = "  [measure mode: clicks every 1 s]";
// settings.json key of the jitter buffers' reader: false brings back fading to silence.
constexpr const char* kConcealKey = "conceal";

UniqueFd open_record_file(const std::optional<std::string>& path) {
  if (!path) {
    return {};
  }
  // An unusable path is not an error: the program runs without recording. O_NONBLOCK only
  // keeps a FIFO without a reader from hanging the start-up; writes block as usual after it.
  UniqueFd file(
      ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (file.valid()) {
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  }
  return file;
}

UniqueFd open_socket_or_fail() {
  OpenedSocket opened = open_stream_socket(kStreamPort);
  if (!opened.socket.valid()) {
    fail_at_startup("Can't listen on UDP port " + std::to_string(kStreamPort) + ": " +
                    opened.error + ". Is Corvella already running?");
  }
  return std::move(opened.socket);
}

// The receiver thread's body: every phone's datagrams, for the life of the process.
// Browser phones' packets come through `browser` (when there is one) and take the same road.
[[noreturn]] void receive_forever(UniqueFd socket, std::shared_ptr<SlotTable> slots,
                                  std::optional<float> gain_db, UniqueFd record_file,
                                  std::shared_ptr<BrowserLink> browser) {
  Receiver receiver({
      .slots = std::move(slots),
      .store = &SettingsStore::instance(),
      .gain_db = gain_db,
      .record_file = std::move(record_file),
      .send_ack = [&socket, &browser](std::span<const std::uint8_t, kAckSize> ack,
                                      const SourceAddress& to) {
        route_ack(socket, browser.get(), ack, to);
      },
      .print_line = print_out,
  });
  run_receive_loop(socket, receiver, browser ? &browser->inbox : nullptr);
}

std::shared_ptr<BrowserLink> open_browser_link() {
  auto inbox = PacketInbox::open();
  if (!inbox) {
    return nullptr;
  }
  return std::make_shared<BrowserLink>(std::move(*inbox));
}

// Opens the socket (or fails the start-up) and starts the receiver thread with it and the
// recording file. Returns the browser phones' link it also serves, null when there is none.
std::shared_ptr<BrowserLink> start_receiver(const RunConfig& config,
                                            std::shared_ptr<SlotTable> slots) {
  UniqueFd socket = open_socket_or_fail();
  UniqueFd record_file = open_record_file(config.record_path);
  std::shared_ptr<BrowserLink> browser = open_browser_link();
  std::thread(receive_forever, std::move(socket), std::move(slots), config.gain_db,
              std::move(record_file), browser)
      .detach();
  return browser;
}

// The output playing the mix of `slots`, its description line printed; or the start-up fails.
OpenedOutput open_output_or_fail(const RunConfig& config, std::shared_ptr<SlotTable> slots,
                                 std::shared_ptr<VoiceTaps> taps) {
  // The output's description line, at start-up and again whenever a lost output plays again.
  auto print_output_line = [](const std::string& description) {
    print_out("output: " + description + "\n");
  };
  OpenedOutput output = open_output(std::move(slots), config.buffer_frames, config.measure,
                                    print_output_line, std::move(taps));
  if (!output.stream) {
    fail_at_startup("Audio output failed: " + output.error);
  }
  print_output_line(output.description);
  return output;
}

// Headless mode runs until a stop signal. It has no window whose frames save the settings: what
// browser pages named is written here, at most once a second, away from the threads that carry
// audio; then the shutdown is the window's.
int run_headless(const StopRequest& stop, LiveParts parts) {
  SettingsStore& store = SettingsStore::instance();
  while (!stop.wait_for(std::chrono::seconds(1))) {
    std::lock_guard lock(store.mutex());
    store.save(false);
  }
  shut_down(store, std::move(parts));
#if defined(__SANITIZE_ADDRESS__)
  // The exit skips the leak check LeakSanitizer runs at exit: it runs here, the threads that live
  // on as its roots; a leak ends the process with its report. Only headless: the window's GL
  // driver leaves allocations in libraries it has unloaded, which no suppression can name.
  __lsan_do_leak_check();
#endif
  return 0;
}

int run_live(const RunConfig& config) {
  // Before the first thread starts, so that every thread inherits the mask: the stop signals
  // then reach only the thread that waits for them.
  block_stop_signals();
  if (const auto note = jitter_ceiling_note(config)) print_err(*note);
  // A recording into a pipe whose reader has gone, or a closed standard output, must fail the
  // write (which is then ignored), not kill the receiver of every phone.
  std::signal(SIGPIPE, SIG_IGN);
  // From here on no thread waits for a terminal or pipe that stops reading.
  start_console_printer();
  auto slots = std::make_shared<SlotTable>(ms_to_samples(config.jitter_ms),
                                           ms_to_samples(config.max_ms),
                                           jitter_reader_mode(SettingsStore::instance()));
  std::shared_ptr<BrowserLink> browser = start_receiver(config, slots);
  // The microphones' rings exist only while the switch is on: the worker then feeds them.
  std::shared_ptr<VoiceTaps> taps =
      microphones_enabled(SettingsStore::instance()) ? std::make_shared<VoiceTaps>() : nullptr;
  OpenedOutput output = open_output_or_fail(config, slots, taps);

  std::string name = instance_name();
  // The name phones see: the instance name unless the daemon settles on another.
  auto shown_name = std::make_shared<SharedText>(name);
  // Why phones cannot find this computer, while that is so; empty otherwise.
  auto discovery_failure = std::make_shared<SharedText>();
  AdvertisementHandle advertisement = start_advertising(name, shown_name, discovery_failure);
  print_out("listening on udp :" + std::to_string(kStreamPort) + " as \"" + shown_name->get() +
            "\"" + (config.measure ? kMeasureNote : "") + "\n");
  WebPhones web_phones;
  if (browser) {
    web_phones = start_web_phones(*browser, name);
  } else {
    print_out("browser phones are off: no packet queue for them\n");
  }
  if (config.headless) {
    print_out(web_phones_lines(web_phones));
  }
  auto microphones_status = std::make_shared<SharedText>();
  AppMicrophones microphones = start_app_microphones(std::move(taps), slots,
                                                     SettingsStore::instance(), microphones_status);
  print_out(microphones.line + "\n");

  std::thread(run_statistics_loop, slots, config.headless, config.measure).detach();

  // A stop signal that came during start-up has waited for this and is taken now.
  StopRequest stop;
  stop.watch_signals();
  LiveParts parts{
      .output = std::move(output.stream),
      .microphones = std::move(microphones.handle),
      .instance_name = std::move(name),
      .advertisement = std::move(advertisement),
  };
  if (config.headless) {
    return run_headless(stop, std::move(parts));
  }
  return run_window_mode({
      .parts = std::move(parts),
      .output_description = std::move(output.description),
      .microphones_status = std::move(microphones_status),
      .shown_name = std::move(shown_name),
      .discovery_failure = std::move(discovery_failure),
      .stop_request = stop.flag(),
      .slots = std::move(slots),
      .web_address = std::move(web_phones.address),
      .web_qr = std::move(web_phones.qr),
  });
}

}  // namespace

ReaderMode jitter_reader_mode(SettingsStore& store) {
  std::lock_guard lock(store.mutex());
  const auto value = store.get(kConcealKey);
  const bool off = value && value->is_boolean() && !value->get<bool>();
  return off ? ReaderMode::kFadeToSilence : ReaderMode::kConceal;
}

std::optional<std::string> jitter_ceiling_note(const RunConfig& config) {
  const std::int64_t fixed = ms_to_samples(config.jitter_ms);
  const bool fixed_mode = fixed != 0;
  const std::int64_t asked = fixed_mode ? fixed : ms_to_samples(config.max_ms);
  if (asked <= JitterBuffer::kTargetCeiling) return std::nullopt;
  char line[160];
  std::snprintf(line, sizeof line,
                "%s %g ms is more than the jitter buffer holds; using %.1f ms (%lld samples)\n",
                fixed_mode ? "--jitter" : "--max", fixed_mode ? config.jitter_ms : config.max_ms,
                static_cast<double>(JitterBuffer::kTargetCeiling) * 1000.0 / kStreamRate,
                static_cast<long long>(JitterBuffer::kTargetCeiling));
  return std::string(line);
}

void fail_at_startup(const std::string& message) {
  print_err(message + "\n");
  flush_console();
  // Nothing waits for the stop signals yet: their default action ends the error window.
  unblock_stop_signals();
  show_error_window(message);
  std::fflush(nullptr);
  // Detached threads may be running: leave without static destructors pulling state from
  // under them.
  std::_Exit(1);
}

int run_program(const std::vector<std::string>& args) {
  make_stdout_line_buffered();
  const auto parsed = parse_command_line(args);
  if (const auto* exit = std::get_if<ExitWithUsage>(&parsed)) {
    print_out(std::string(kUsageText) + "\n");
    return exit->status;
  }
  const RunConfig& config = std::get<RunConfig>(parsed);
  if (config.process_paths) {
    return process_file(config.process_paths->first, config.process_paths->second,
                        config.gain_db);
  }
  // The program's time origin: the receiver and the window measure from here.
  program_clock::now_s();
  return run_live(config);
}

}  // namespace corvella
