// Choosing the output configuration: the device's supported ranges, their ranking, the rate,
// the buffer geometry and the description line. Pure functions, no device access.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvella {

enum class SampleFormat {
  i8, i16, i24, i32, i64, u8, u16, u24, u32, u64, f32, f64, dsd_u8, dsd_u16, dsd_u32,
};

// The short name shown to users: "i8", "f32", "dsdu16", …
std::string_view format_name(SampleFormat format);
// Position in the preference order, 0 = best (f32, f64, i32, u32, i24, u24, i16, u16, …).
int format_rank(SampleFormat format);
// The four formats the render callback can produce: f32, i32, i16, u16.
bool is_playable(SampleFormat format);

// One supported configuration of the device.
struct ConfigRange {
  SampleFormat format = SampleFormat::f32;
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  std::uint64_t min_buffer = 0;  // recorded, not used by the choice
  std::uint64_t max_buffer = 0;

  bool contains(std::uint32_t rate) const { return min_rate <= rate && rate <= max_rate; }
};

// Negative when a ranks below b, positive when above, 0 on a full tie.
int compare_ranges(const ConfigRange& a, const ConfigRange& b);
// The best range; on a full tie the later one in the list. Empty list: nullopt.
std::optional<ConfigRange> best_range(std::span<const ConfigRange> ranges);
// 48000 when the span contains it, else 44100 when it does, else the span's maximum.
std::uint32_t choose_rate(const ConfigRange& range);

struct ChosenConfig {
  SampleFormat format = SampleFormat::f32;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
};

struct ConfigChoice {
  std::optional<ChosenConfig> config;
  std::string error;  // set when config is empty
};

// The whole choice: "No supported configuration", "unsupported sample format {}", or a rate
// too low for the resampler; otherwise the format, channels and rate to open.
ConfigChoice choose_config(std::span<const ConfigRange> ranges);

// A fixed period of `frames` frames, or whatever period the system picks.
struct BufferRequest {
  bool system_default = false;
  std::uint32_t frames = 0;
};

// The order in which the requests are tried: the fixed period, then the system default.
std::vector<BufferRequest> buffer_requests(std::uint32_t buffer_frames);

// What the device allows for the period and the buffer, in frames.
struct PeriodSpan {
  std::uint64_t min_period = 0;
  std::uint64_t max_period = 0;
  std::uint64_t max_buffer = 0;
};

// The smallest period the system-default request asks for: left to itself, ALSA picks a
// device's minimum period (a few frames on some), far too short to be served in time.
inline constexpr std::uint64_t kMinFallbackPeriod = 64;

// The period the system-default request asks for, given the one ALSA picked on its own.
inline std::uint64_t fallback_period(std::uint64_t picked) {
  return picked < kMinFallbackPeriod ? kMinFallbackPeriod : picked;
}

// Why a fixed period of n frames (in a buffer of 2n) cannot be asked for; nullopt when it can.
std::optional<std::string> check_fixed_period(std::uint32_t n, const PeriodSpan& span);

// The device name: the description's first line (without a trailing carriage return), or "?".
std::string device_name(std::optional<std::string_view> description);
// A name that suggests Bluetooth output, whose latency defeats live monitoring.
bool is_bluetooth_name(std::string_view name);
// "{name} @ {rate} Hz, {channels} ch, buffer {…}" plus the Bluetooth warning when it applies.
std::string describe_output(std::string_view name, std::uint32_t rate, std::uint16_t channels,
                            const BufferRequest& opened_with);

}  // namespace corvella
