/*
 * Turns the command line into one Options value, or ends the process with a usage error. Arguments
 * are read from left to right and stored as they are met, so a repeated option replaces its
 * earlier value, except for phone ids, which add up. Numeric values go through small parsers that
 * refuse text with anything left over after the number. The default ids and the packet size check
 * come after the last argument, because they depend on more than one option.
 */
#include "options.h"

#include <cstdlib>
#include <sstream>

#include "base/console.h"
#include "failure.h"

namespace phone {

namespace {

// Printed exactly as it stands, line breaks included. The defaults and limits in it are plain
// text: the 10 s for tone and flood, for instance, are set in main.cpp, so a change there has to
// be repeated here by hand.
constexpr const char* kHelp = R"(usage: corvella-phone [options]
Streams audio to Corvella as one or several simulated phones: 16-byte big-endian header
(sample_index, sample_rate, phone_id) and little-endian float32 mono samples per UDP datagram,
paced in real time. Counts the 4-byte acks the receiver returns and prints a summary at the end.

Target:
  --host ADDR          receiver address, IPv4 or IPv6 (default 127.0.0.1)
  --port N             receiver UDP port (default 50505)

Phones:
  --phones N           number of phones, with ids 1..N unless --id is given (default 1)
  --id HEX[,HEX...]    phone id(s) in hexadecimal (not 0); may be repeated; one phone per id

Source (default: a 1000 Hz tone at -20 dBFS):
  --tone HZ            sine tone of this frequency
  --level DBFS         peak level of the tone in dB relative to full scale (default -20)
  --silence            send zero samples
  --file PATH          WAV file (float32 or PCM16, any channel count, mixed down to mono; its
                       sample rate is not converted) or, for any other file, raw float32 mono
  --loop               start the file again when it ends (with --duration)
  --stdin              raw float32 little-endian samples from standard input, sent as they come,
                       e.g. parec --raw --format=float32le --rate=48000 --channels=1 | corvella-phone --stdin
  --loopback-monitor SOURCE
                       record the PulseAudio source SOURCE with parec (e.g. corvella_null.monitor)
                       and send it back as the phone: measure mode's click loop without a phone
  --channels N         channels of --stdin / --loopback-monitor input, 1 or 2 (default 1;
                       two channels are averaged)

Timing and impairments:
  --duration S         stop after S seconds of audio (default: 10 s for tone and silence, the
                       whole file, or until standard input / the recorder ends)
  --count N            stop after N packets per phone
  --packet N           samples per packet (default 480 = 10 ms; at most 16380)
  --start-index N      sample_index of the first packet (default 0; it wraps at 2^32)
  --rate HZ            sample rate written in the header (default 48000; others are refused)
  --jitter MS          delay each packet by a random 0..MS ms (later packets may overtake it)
  --loss PCT           drop this percentage of packets at random
  --reorder PCT        send this percentage of packets after their successor
  --header-only        send 16-byte keep-alive packets without samples
  --flood              throughput test: send the first packet's samples again and again (with
                       advancing sample_index) as fast as possible for --duration seconds of
                       wall-clock time (default 10) or --count packets; no impairments
  --seed N             seed of the random impairments (default 1)
  --quiet              no summary line
  -h, --help           this text
)";

// Parses a decimal number that may be negative or have a fraction. strtod leaves end at the first
// character it did not use, so "10ms" stops at the m and is refused. Empty text needs its own
// test, because there end already points at the terminator.
double number(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0') {
    fail_usage(option + " needs a number, got \"" + text + "\"");
  }
  return value;
}

// Parses a whole number from 0 to max, in base 10, so "010" is 10 and "0x10" is refused at the x.
std::uint64_t whole(const std::string& option, const std::string& text, std::uint64_t max) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps the result, turning "-1" into the largest value, hence
  // the test of the first character. A number too large for the type also comes back as the
  // largest value, which any smaller max then refuses.
  if (text.empty() || text[0] == '-' || *end != '\0' || value > max) {
    fail_usage(option + " needs a whole number up to " + std::to_string(max) + ", got \"" +
               text + "\"");
  }
  return value;
}

// Appends the ids of one comma-separated list, so "1,a" adds 1 and 10, and a second --id adds to
// the first. Duplicates are kept and make separate phones with the same id. An empty item, as in
// "1,,2", ends the run.
void add_ids(const std::string& text, std::vector<std::uint64_t>& ids) {
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    char* end = nullptr;
    const unsigned long long id = std::strtoull(item.c_str(), &end, 16);
    if (item.empty() || *end != '\0' || id == 0) {
      fail_usage("--id needs non-zero hexadecimal ids, got \"" + item + "\"");
    }
    ids.push_back(id);
  }
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the argument after the option and moves i onto it, so the loop does not read it as an
    // option itself. Call it once per value. The next argument is taken whatever it looks like:
    // "--host --quiet" sets the host to "--quiet". arg still refers to the option, so error
    // messages name the right one.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) {
        fail_usage(arg + " needs a value");
      }
      return args[++i];
    };
    if (arg == "-h" || arg == "--help") {
      corvella::print_out(kHelp);
      // Help ends the run at once with success; arguments after it are not looked at.
      std::exit(0);
    } else if (arg == "--host") {
      options.host = value();
    } else if (arg == "--port") {
      // Checked as a number, then turned back into text, the form getaddrinfo takes for a service.
      options.port = std::to_string(whole(arg, value(), 65535));
    } else if (arg == "--phones") {
      options.phones = static_cast<unsigned>(whole(arg, value(), 1000));
    } else if (arg == "--id") {
      add_ids(value(), options.phone_ids);
    } else if (arg == "--tone") {
      // The source options share one field, so the last one on the command line decides what is
      // streamed.
      options.source = SourceKind::tone;
      options.tone_hz = number(arg, value());
    } else if (arg == "--level") {
      options.level_dbfs = number(arg, value());
    } else if (arg == "--silence") {
      options.source = SourceKind::silence;
    } else if (arg == "--file") {
      options.source = SourceKind::file;
      options.path = value();
    } else if (arg == "--loop") {
      options.loop_file = true;
    } else if (arg == "--stdin") {
      options.source = SourceKind::standard_input;
    } else if (arg == "--loopback-monitor") {
      options.source = SourceKind::loopback_monitor;
      options.path = value();
    } else if (arg == "--channels") {
      options.channels = static_cast<unsigned>(whole(arg, value(), 2));
      // whole has already refused anything above 2, which leaves 0 as the one wrong value.
      if (options.channels == 0) {
        fail_usage("--channels must be 1 or 2");
      }
    } else if (arg == "--duration") {
      // Stays unset without this option, which lets main.cpp tell "no duration given" from a
      // duration of 0.
      options.duration_s = number(arg, value());
    } else if (arg == "--count") {
      options.packet_count = whole(arg, value(), UINT64_MAX);
    } else if (arg == "--packet") {
      options.packet_samples = static_cast<std::uint32_t>(whole(arg, value(), corvella::kMaxPacketSamples));
    } else if (arg == "--start-index") {
      // The limit given to whole matches the 32-bit field, so the cast cannot cut the value.
      options.start_index = static_cast<std::uint32_t>(whole(arg, value(), UINT32_MAX));
    } else if (arg == "--rate") {
      // Changes only the number written in the header; the samples and their pacing stay at the
      // stream rate.
      options.header_rate = static_cast<std::uint32_t>(whole(arg, value(), UINT32_MAX));
    } else if (arg == "--jitter") {
      options.jitter_ms = number(arg, value());
    } else if (arg == "--loss") {
      options.loss_percent = number(arg, value());
    } else if (arg == "--reorder") {
      options.reorder_percent = number(arg, value());
    } else if (arg == "--header-only") {
      options.header_only = true;
    } else if (arg == "--flood") {
      options.flood = true;
    } else if (arg == "--seed") {
      options.seed = static_cast<std::uint32_t>(whole(arg, value(), UINT32_MAX));
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      fail_usage("unknown option \"" + arg + "\"");
    }
  }
  // Ids given with --id decide the number of phones by themselves, and --phones then has no
  // effect. Without them, --phones 3 gives ids 1, 2 and 3.
  if (options.phone_ids.empty()) {
    for (unsigned id = 1; id <= options.phones; ++id) {
      options.phone_ids.push_back(id);
    }
  }
  // Waits until everything is read, because --header-only may come after --packet.
  if (options.packet_samples == 0 && !options.header_only) {
    fail_usage("--packet must be at least 1");
  }
  return options;
}

}  // namespace phone
