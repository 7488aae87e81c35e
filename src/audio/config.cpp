/*
 * Ranks the configurations a device offers, settles on one to open, and words the texts about the
 * result. choose_config drives the choice: best_range scans the list with compare_ranges, the
 * winner must pass is_playable, and choose_rate then fixes a rate that must reach kMinDeviceRate.
 * Only the single winner is examined, so failing either check ends in an error even if a
 * lower-ranked range would have passed. The period check, the buffer requests and the naming
 * functions stand apart from that path, and no state is kept between calls.
 */
#include "audio/config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>

#include "audio/render.h"

namespace corvella {
namespace {

struct FormatInfo {
  SampleFormat format;
  std::string_view name;
};

constexpr std::array<FormatInfo, 15> kFormats{{
    {SampleFormat::i8, "i8"},         {SampleFormat::i16, "i16"},
    {SampleFormat::i24, "i24"},       {SampleFormat::i32, "i32"},
    {SampleFormat::i64, "i64"},       {SampleFormat::u8, "u8"},
    {SampleFormat::u16, "u16"},       {SampleFormat::u24, "u24"},
    {SampleFormat::u32, "u32"},       {SampleFormat::u64, "u64"},
    {SampleFormat::f32, "f32"},       {SampleFormat::f64, "f64"},
    {SampleFormat::dsd_u8, "dsdu8"},   {SampleFormat::dsd_u16, "dsdu16"},
    {SampleFormat::dsd_u32, "dsdu32"},
}};

// The index in this array is the rank that format_rank returns, so reordering entries changes
// which configuration wins.
constexpr std::array<SampleFormat, 15> kPreference{
    SampleFormat::f32,   SampleFormat::f64,    SampleFormat::i32,    SampleFormat::u32,
    SampleFormat::i24,   SampleFormat::u24,    SampleFormat::i16,    SampleFormat::u16,
    SampleFormat::i64,   SampleFormat::u64,    SampleFormat::i8,     SampleFormat::u8,
    SampleFormat::dsd_u32, SampleFormat::dsd_u16, SampleFormat::dsd_u8,
};

// Stereo first, then mono, then wider layouts before narrower ones.
int channel_order(std::uint16_t channels) {
  // Both constants exceed 65535, the largest 16-bit channel count, so stereo (262144) and mono
  // (131072) outrank any wider layout.
  if (channels == 2) return 1 << 18;
  if (channels == 1) return 1 << 17;
  return channels;
}

int sign(long long a, long long b) { return a < b ? -1 : (a > b ? 1 : 0); }

// The arguments reach snprintf unconverted, so each must have exactly the type its conversion
// specifier expects.
std::string text(const char* format, auto... args) {
  char buffer[160];
  const int length = std::snprintf(buffer, sizeof buffer, format, args...);
  // snprintf returns the length the full text would have had, so a 200-character result is cut to
  // the 159 that were stored; a negative error return gives an empty string.
  return std::string(buffer, static_cast<std::size_t>(std::clamp(length, 0, 159)));
}

}  // namespace

std::string_view format_name(SampleFormat format) {
  for (const FormatInfo& info : kFormats) {
    if (info.format == format) return info.name;
  }
  return "?";
}

// A format absent from the list gets 15, one past the worst listed rank.
int format_rank(SampleFormat format) {
  const auto* at = std::find(kPreference.begin(), kPreference.end(), format);
  return static_cast<int>(at - kPreference.begin());
}

bool is_playable(SampleFormat format) {
  return format == SampleFormat::f32 || format == SampleFormat::i32 ||
         format == SampleFormat::i16 || format == SampleFormat::u16;
}

int compare_ranges(const ConfigRange& a, const ConfigRange& b) {
  if (int c = sign(channel_order(a.channels), channel_order(b.channels))) return c;
  // The operands are swapped because a lower rank is better: f32 (0) against i16 (6) becomes
  // sign(6, 0) = 1, so a wins.
  if (int c = sign(format_rank(b.format), format_rank(a.format))) return c;
  // The bools widen to 0 or 1, so a range that contains the rate beats one that doesn't.
  if (int c = sign(a.contains(48000), b.contains(48000))) return c;
  if (int c = sign(a.contains(44100), b.contains(44100))) return c;
  return sign(a.max_rate, b.max_rate);
}

std::optional<ConfigRange> best_range(std::span<const ConfigRange> ranges) {
  std::optional<ConfigRange> best;
  for (const ConfigRange& range : ranges) {
    if (!best || compare_ranges(range, *best) >= 0) best = range;
  }
  return best;
}

std::uint32_t choose_rate(const ConfigRange& range) {
  if (range.contains(48000)) return 48000;
  if (range.contains(44100)) return 44100;
  return range.max_rate;
}

ConfigChoice choose_config(std::span<const ConfigRange> ranges) {
  const std::optional<ConfigRange> best = best_range(ranges);
  if (!best) return {std::nullopt, "No supported configuration"};
  if (!is_playable(best->format)) {
    return {std::nullopt, "unsupported sample format " + std::string(format_name(best->format))};
  }
  // Only the fallback to max_rate can come out below the minimum: a range of 500 to 800 Hz yields
  // 800 and is refused.
  const std::uint32_t rate = choose_rate(*best);
  if (rate < kMinDeviceRate) {
    return {std::nullopt, text("Sample rate %u Hz is below the lowest supported rate of %u Hz",
                               rate, kMinDeviceRate)};
  }
  return {ChosenConfig{best->format, best->channels, rate}, {}};
}

std::vector<BufferRequest> buffer_requests(std::uint32_t buffer_frames) {
  return {BufferRequest{false, buffer_frames}, BufferRequest{true, 0}};
}

std::optional<std::string> check_fixed_period(std::uint32_t n, const PeriodSpan& span) {
  if (n == 0) return "buffer size must be greater than 0";
  if (n < span.min_period || n > span.max_period) {
    return text("Buffer size %u is not in the supported range %llu..=%llu", n,
                static_cast<unsigned long long>(span.min_period),
                static_cast<unsigned long long>(span.max_period));
  }
  // Widening before doubling keeps a large n from wrapping in 32 bits. With max_buffer 4097, n =
  // 2048 needs 4096 and passes, while 2049 needs 4098 and is refused with 2048 named as the limit.
  if (2 * static_cast<std::uint64_t>(n) > span.max_buffer) {
    return text("Buffer size %u exceeds the maximum supported value of %llu", n,
                static_cast<unsigned long long>(span.max_buffer / 2));
  }
  return std::nullopt;
}

std::string device_name(std::optional<std::string_view> description) {
  if (!description) return "?";
  // Without a newline find returns npos, and substr then takes the whole description.
  std::string_view line = description->substr(0, description->find('\n'));
  // The size test limits the trimming to a carriage return that stood before a newline; one that
  // ends a single-line description is kept.
  if (!line.empty() && line.back() == '\r' && line.size() < description->size()) {
    line.remove_suffix(1);
  }
  return std::string(line);
}

bool is_bluetooth_name(std::string_view name) {
  std::string lower(name);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of a UTF-8 name can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("bluetooth") != std::string::npos ||
         name.find("Hands-Free") != std::string_view::npos ||
         name.find("A2DP") != std::string_view::npos;
}

std::string describe_output(std::string_view name, std::uint32_t rate, std::uint16_t channels,
                            const BufferRequest& opened_with) {
  // The name is appended outside text(), so its length isn't bound by that function's 159
  // characters.
  std::string line(name);
  line += text(" @ %u Hz, %u ch, buffer ", rate, static_cast<unsigned>(channels));
  line += opened_with.system_default ? std::string("system default")
                                     : text("%u frames", opened_with.frames);
  if (is_bluetooth_name(name)) {
    line += "  \u26a0 Bluetooth output adds 150-250 ms: use wired or built-in speakers";
  }
  return line;
}

}  // namespace corvella
