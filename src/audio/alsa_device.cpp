// The ALSA output layer's device side: "default" opened, queried for what it supports, and
// configured for a stream (format, rate, channels, period and buffer, software parameters).
#include "alsa_device.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace corvella {
namespace {

// Bounds the channel probe, where each accepted count costs a series of rate tests: a device that
// reports 1 to 10000 channels is listed from 1 to 64.
constexpr unsigned kMaxChannelsListed = 64;

// ---- Formats ----------------------------------------------------------------------------------

struct FormatMapping {
  SampleFormat format;
  std::array<snd_pcm_format_t, 4> candidates;  // native little-endian first
};

// Fills the unused candidate slots and also serves as the "no encoding" result, so a search must
// skip it rather than test it.
constexpr snd_pcm_format_t kNone = SND_PCM_FORMAT_UNKNOWN;

// The table's order is the order in which `query_device` lists formats. Within a row the first
// accepted encoding wins: 24-bit samples in four-byte containers are tried before the packed
// three-byte ones.
const std::array<FormatMapping, 13> kFormatMappings{{
    {SampleFormat::i8, {SND_PCM_FORMAT_S8, kNone, kNone, kNone}},
    {SampleFormat::i16, {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S16_BE, kNone, kNone}},
    {SampleFormat::i24,
     {SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_BE, SND_PCM_FORMAT_S24_3LE,
      SND_PCM_FORMAT_S24_3BE}},
    {SampleFormat::i32, {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S32_BE, kNone, kNone}},
    {SampleFormat::u8, {SND_PCM_FORMAT_U8, kNone, kNone, kNone}},
    {SampleFormat::u16, {SND_PCM_FORMAT_U16_LE, SND_PCM_FORMAT_U16_BE, kNone, kNone}},
    {SampleFormat::u24,
     {SND_PCM_FORMAT_U24_LE, SND_PCM_FORMAT_U24_BE, SND_PCM_FORMAT_U24_3LE,
      SND_PCM_FORMAT_U24_3BE}},
    {SampleFormat::u32, {SND_PCM_FORMAT_U32_LE, SND_PCM_FORMAT_U32_BE, kNone, kNone}},
    {SampleFormat::f32, {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_FLOAT_BE, kNone, kNone}},
    {SampleFormat::f64, {SND_PCM_FORMAT_FLOAT64_LE, SND_PCM_FORMAT_FLOAT64_BE, kNone, kNone}},
    {SampleFormat::dsd_u8, {SND_PCM_FORMAT_DSD_U8, kNone, kNone, kNone}},
    {SampleFormat::dsd_u16, {SND_PCM_FORMAT_DSD_U16_LE, SND_PCM_FORMAT_DSD_U16_BE, kNone, kNone}},
    {SampleFormat::dsd_u32, {SND_PCM_FORMAT_DSD_U32_LE, SND_PCM_FORMAT_DSD_U32_BE, kNone, kNone}},
}};

// The first of the format's ALSA encodings that the parameters accept, or kNone.
snd_pcm_format_t accepted_encoding(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, SampleFormat format) {
  for (const FormatMapping& mapping : kFormatMappings) {
    if (mapping.format != format) continue;
    for (snd_pcm_format_t candidate : mapping.candidates) {
      // The test returns 0 for an accepted encoding and leaves `hw` unnarrowed, so the remaining
      // candidates and formats can be tested on the same parameters.
      if (candidate != kNone && snd_pcm_hw_params_test_format(pcm, hw, candidate) == 0) {
        return candidate;
      }
    }
  }
  return kNone;
}

// ---- Device query -----------------------------------------------------------------------------

constexpr std::array<unsigned, 15> kCommonRates{5512,  8000,  11025,  16000,  22050,
                                               32000, 44100, 48000,  64000,  88200,
                                               96000, 176400, 192000, 352800, 384000};

// A single accepted rate is stored with `min` equal to `max`.
struct RateSpan {
  unsigned min;
  unsigned max;
};

// The rates a configuration accepts: its whole span when every common rate inside it is
// accepted, else each accepted rate on its own.
std::vector<RateSpan> rate_spans(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
  unsigned min = 0;
  unsigned max = 0;
  int dir = 0;
  // Without both limits there is nothing to probe; the empty result makes the caller list no range
  // for this channel count.
  if (snd_pcm_hw_params_get_rate_min(hw, &min, &dir) < 0) return {};
  if (snd_pcm_hw_params_get_rate_max(hw, &max, &dir) < 0) return {};
  std::vector<unsigned> accepted;
  bool continuous = true;
  auto probe = [&](unsigned rate) {
    // Direction 0 asks for exactly this rate, not one slightly above or below it.
    if (snd_pcm_hw_params_test_rate(pcm, hw, rate, 0) == 0) {
      accepted.push_back(rate);
    } else {
      // One refusal is enough to break the span into single rates.
      continuous = false;
    }
  };
  // With limits 8000 and 48000 the probes are 8000, 11025, 16000, 22050, 32000, 44100 and 48000.
  // If all pass, the result is one span 8000-48000; if only 11025 is refused, it is six
  // single-rate spans.
  probe(min);
  for (unsigned rate : kCommonRates) {
    if (rate > min && rate < max) probe(rate);
  }
  // With equal limits the one rate was already probed above; a second probe would list it twice if
  // it were refused as continuous elsewhere.
  if (max != min) probe(max);
  if (continuous) return {RateSpan{min, max}};
  std::vector<RateSpan> spans;
  for (unsigned rate : accepted) spans.push_back(RateSpan{rate, rate});
  return spans;
}

// Appends the ranges of one format, whose encoding the caller has already set in `format_hw`. A
// count that the device refuses is skipped, and a failed limit query adds nothing.
void add_channel_ranges(snd_pcm_t* pcm, snd_pcm_hw_params_t* format_hw, SampleFormat format,
                        std::vector<ConfigRange>& ranges) {
  unsigned min_channels = 0;
  unsigned max_channels = 0;
  if (snd_pcm_hw_params_get_channels_min(format_hw, &min_channels) < 0) return;
  if (snd_pcm_hw_params_get_channels_max(format_hw, &max_channels) < 0) return;
  max_channels = std::min(max_channels, kMaxChannelsListed);
  HwParams hw = new_hw_params();
  if (!hw) return;
  for (unsigned channels = std::max(min_channels, 1u); channels <= max_channels; ++channels) {
    if (snd_pcm_hw_params_test_channels(pcm, format_hw, channels) < 0) continue;
    // Setting a channel count narrows `hw` for good, so each count starts from a fresh copy of the
    // format's parameters. One allocation serves the whole loop.
    snd_pcm_hw_params_copy(hw.get(), format_hw);
    if (snd_pcm_hw_params_set_channels(pcm, hw.get(), channels) < 0) continue;
    // The buffer limits are read with format and channels set but no rate chosen, so the spans of
    // one channel count share them. They stay 0 if ALSA cannot tell.
    snd_pcm_uframes_t min_buffer = 0;
    snd_pcm_uframes_t max_buffer = 0;
    snd_pcm_hw_params_get_buffer_size_min(hw.get(), &min_buffer);
    snd_pcm_hw_params_get_buffer_size_max(hw.get(), &max_buffer);
    for (const RateSpan& span : rate_spans(pcm, hw.get())) {
      ranges.push_back(ConfigRange{format, static_cast<std::uint16_t>(channels), span.min,
                                   span.max, min_buffer, max_buffer});
    }
  }
}

// ---- Configuring a stream ---------------------------------------------------------------------
// Each step names the ALSA call that failed without composing text, so that the audio worker
// can set a new period without allocating; the set-up on the caller's thread words it.

std::string failure_text(const AlsaFailure& failure) {
  return alsa_failure(failure.call, failure.err);
}

// Refills `hw` with everything the device supports, dropping earlier choices, then narrows it to
// interleaved access, the kind `snd_pcm_writei` needs.
AlsaFailure reset_with_access(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
  if (int err = snd_pcm_hw_params_any(pcm, hw); err < 0) return {"snd_pcm_hw_params_any", err};
  if (int err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED); err < 0) {
    return {"snd_pcm_hw_params_set_access", err};
  }
  return {};
}

// Each call narrows the parameters for the next one. Direction 0 makes an unsupported rate an
// error instead of letting ALSA take a neighbouring one.
AlsaFailure set_layout(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const StreamLayout& layout) {
  if (int err = snd_pcm_hw_params_set_format(pcm, hw, layout.encoding); err < 0) {
    return {"snd_pcm_hw_params_set_format", err};
  }
  if (int err = snd_pcm_hw_params_set_rate(pcm, hw, layout.rate, 0); err < 0) {
    return {"snd_pcm_hw_params_set_rate", err};
  }
  if (int err = snd_pcm_hw_params_set_channels(pcm, hw, layout.channels); err < 0) {
    return {"snd_pcm_hw_params_set_channels", err};
  }
  return {};
}

// Either `error` is empty and `encoding` is usable, or `encoding` is kNone and `error` says why.
struct HwSetup {
  snd_pcm_format_t encoding = kNone;
  std::string error;
};

// Access, format, rate and channels on freshly reset parameters.
HwSetup set_basic(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const ChosenConfig& config) {
  if (AlsaFailure failure = reset_with_access(pcm, hw)) return {kNone, failure_text(failure)};
  const snd_pcm_format_t encoding = accepted_encoding(pcm, hw, config.format);
  if (encoding == kNone) {
    return {kNone, "unsupported sample format " + std::string(format_name(config.format))};
  }
  if (AlsaFailure failure = set_layout(pcm, hw, {encoding, config.rate, config.channels})) {
    return {kNone, failure_text(failure)};
  }
  return {encoding, {}};
}

// Asks for a buffer of two periods, so a period of 256 asks for 512 frames. Both calls accept the
// nearest value the device offers, and the adjusted values stay in these local copies: what was
// really granted must be read with `read_geometry` after `apply_hw`.
AlsaFailure set_period_and_buffer(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw,
                                  snd_pcm_uframes_t period) {
  snd_pcm_uframes_t buffer = 2 * period;
  // The buffer is narrowed first, so the period is then picked among those that fit that buffer.
  if (int err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer); err < 0) {
    return {"snd_pcm_hw_params_set_buffer_size_near", err};
  }
  int dir = 0;
  if (int err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir); err < 0) {
    return {"snd_pcm_hw_params_set_period_size_near", err};
  }
  return {};
}

// ALSA picks one configuration from what `hw` still allows and installs it; afterwards `hw` holds
// single values that can be read back.
AlsaFailure apply_hw(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw) {
  if (int err = snd_pcm_hw_params(pcm, hw); err < 0) return {"snd_pcm_hw_params", err};
  return {};
}

// The period and buffer the installed parameters hold.
AlsaFailure read_geometry(snd_pcm_hw_params_t* hw, Geometry& geometry) {
  int dir = 0;
  if (int err = snd_pcm_hw_params_get_period_size(hw, &geometry.period, &dir); err < 0) {
    return {"snd_pcm_hw_params_get_period_size", err};
  }
  if (int err = snd_pcm_hw_params_get_buffer_size(hw, &geometry.buffer); err < 0) {
    return {"snd_pcm_hw_params_get_buffer_size", err};
  }
  return {};
}

// Installs the period the user asked for, or returns why not; an empty string means success. It
// expects `hw` already narrowed by `set_basic`, so the limits read here belong to the chosen
// format, rate and channels.
std::string set_fixed_geometry(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, std::uint32_t frames) {
  PeriodSpan span;
  snd_pcm_uframes_t value = 0;
  int dir = 0;
  if (int err = snd_pcm_hw_params_get_period_size_min(hw, &value, &dir); err < 0) {
    return alsa_failure("snd_pcm_hw_params_get_period_size_min", err);
  }
  span.min_period = value;
  if (int err = snd_pcm_hw_params_get_period_size_max(hw, &value, &dir); err < 0) {
    return alsa_failure("snd_pcm_hw_params_get_period_size_max", err);
  }
  span.max_period = value;
  if (int err = snd_pcm_hw_params_get_buffer_size_max(hw, &value); err < 0) {
    return alsa_failure("snd_pcm_hw_params_get_buffer_size_max", err);
  }
  span.max_buffer = value;
  // The check comes before the "near" calls, which would otherwise quietly move an out-of-range
  // period to the closest one allowed.
  if (std::optional<std::string> refused = check_fixed_period(frames, span)) return *refused;
  if (AlsaFailure failure = set_period_and_buffer(pcm, hw, frames)) return failure_text(failure);
  if (AlsaFailure failure = apply_hw(pcm, hw)) return failure_text(failure);
  return {};
}

// Lets ALSA pick a period P, then installs period P (at least kMinFallbackPeriod) with a
// buffer of twice that.
std::string set_default_geometry(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw,
                                 const ChosenConfig& config) {
  // This first installation only serves to learn which period ALSA picks by itself.
  if (AlsaFailure failure = apply_hw(pcm, hw)) return failure_text(failure);
  snd_pcm_uframes_t picked = 0;
  int dir = 0;
  if (int err = snd_pcm_hw_params_get_period_size(hw, &picked, &dir); err < 0) {
    return alsa_failure("snd_pcm_hw_params_get_period_size", err);
  }
  const auto period = static_cast<snd_pcm_uframes_t>(fallback_period(picked));
  // The parameters now hold one fixed configuration, so another period cannot be set on them. The
  // installation is released and access, format, rate and channels are set again on reset
  // parameters.
  snd_pcm_hw_free(pcm);
  if (HwSetup setup = set_basic(pcm, hw, config); !setup.error.empty()) return setup.error;
  if (AlsaFailure failure = set_period_and_buffer(pcm, hw, period)) return failure_text(failure);
  if (AlsaFailure failure = apply_hw(pcm, hw)) return failure_text(failure);
  return {};
}

// Changes a copy of the current software parameters; nothing takes effect until the last call
// installs them. It needs the granted geometry, so it runs after `read_geometry`.
AlsaFailure set_software(snd_pcm_t* pcm, snd_pcm_sw_params_t* sw, const Geometry& geometry) {
  if (int err = snd_pcm_sw_params_current(pcm, sw); err < 0) {
    return {"snd_pcm_sw_params_current", err};
  }
  // Playback starts by itself once two periods are queued (the whole buffer by default).
  const snd_pcm_uframes_t threshold = std::min(2 * geometry.period, geometry.buffer);
  // The smaller value matters when the granted buffer is under two periods: period 256 with a
  // buffer of 400 starts at 400, since 512 queued frames could never be reached.
  if (int err = snd_pcm_sw_params_set_start_threshold(pcm, sw, threshold); err < 0) {
    return {"snd_pcm_sw_params_set_start_threshold", err};
  }
  // A waiting writer is woken once a whole period is free, not for each few frames.
  if (int err = snd_pcm_sw_params_set_avail_min(pcm, sw, geometry.period); err < 0) {
    return {"snd_pcm_sw_params_set_avail_min", err};
  }
  if (int err = snd_pcm_sw_params_set_tstamp_mode(pcm, sw, SND_PCM_TSTAMP_ENABLE); err < 0) {
    return {"snd_pcm_sw_params_set_tstamp_mode", err};
  }
  // The raw monotonic clock is preferred; where it is refused the plain monotonic one is tried,
  // and only its refusal is a failure.
  if (snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC_RAW) < 0) {
    if (int err = snd_pcm_sw_params_set_tstamp_type(pcm, sw, SND_PCM_TSTAMP_TYPE_MONOTONIC);
        err < 0) {
      return {"snd_pcm_sw_params_set_tstamp_type", err};
    }
  }
  if (int err = snd_pcm_sw_params(pcm, sw); err < 0) return {"snd_pcm_sw_params", err};
  return {};
}

// Null means the allocation failed; callers test it before use.
SwParams new_sw_params() {
  snd_pcm_sw_params_t* raw = nullptr;
  if (snd_pcm_sw_params_malloc(&raw) < 0) return nullptr;
  return SwParams(raw);
}

}  // namespace

// Takes the error with either sign: -16 and 16 both end in "(os error 16)". `snd_strerror` gets
// the negative form it expects.
std::string alsa_failure(const char* call, long err) {
  const int code = static_cast<int>(err < 0 ? -err : err);
  return std::string(call) + " failed: " + snd_strerror(-code) + " (os error " +
         std::to_string(code) + ")";
}

// The parameters are allocated but not filled: they must go through `snd_pcm_hw_params_any` or a
// copy before they are narrowed. Null means the allocation failed.
HwParams new_hw_params() {
  snd_pcm_hw_params_t* raw = nullptr;
  if (snd_pcm_hw_params_malloc(&raw) < 0) return nullptr;
  return HwParams(raw);
}

// Returns an empty string and fills `pcm` on success; on failure `pcm` is left as it was.
// Non-blocking mode makes a busy device fail at once instead of holding up the caller, and it
// stays in force for later writes.
std::string open_pcm(PcmHandle& pcm) {
  snd_pcm_t* raw = nullptr;
  const int err = snd_pcm_open(&raw, kDeviceName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (err < 0) return alsa_failure("snd_pcm_open", err);
  pcm.reset(raw);
  return {};
}
// Opens the device for the query alone and tests each format against `any`, which is never
// narrowed. Formats the device lacks are passed over, so a successful query can still hold no
// ranges.
DeviceQuery query_device() {
  PcmHandle pcm;
  if (std::string error = open_pcm(pcm); !error.empty()) return {{}, error};
  HwParams any = new_hw_params();
  HwParams format_hw = new_hw_params();
  if (!any || !format_hw) return {{}, "snd_pcm_hw_params_malloc failed"};
  if (int err = snd_pcm_hw_params_any(pcm.get(), any.get()); err < 0) {
    return {{}, alsa_failure("snd_pcm_hw_params_any", err)};
  }
  DeviceQuery query;
  for (const FormatMapping& mapping : kFormatMappings) {
    const snd_pcm_format_t encoding = accepted_encoding(pcm.get(), any.get(), mapping.format);
    if (encoding == kNone) continue;
    // The copy discards the encoding set for the previous format.
    snd_pcm_hw_params_copy(format_hw.get(), any.get());
    if (snd_pcm_hw_params_set_format(pcm.get(), format_hw.get(), encoding) < 0) continue;
    add_channel_ranges(pcm.get(), format_hw.get(), mapping.format, query.ranges);
  }
  return query;
}

// Looks through ALSA's device hints for the entry named like the opened device and gives its
// description. None when the hints cannot be read, no name matches or the entry has no
// description.
std::optional<std::string> default_description() {
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return std::nullopt;
  std::optional<std::string> description;
  for (void** hint = hints; *hint != nullptr && !description; ++hint) {
    char* name = snd_device_name_get_hint(*hint, "NAME");
    if (name != nullptr && std::strcmp(name, kDeviceName) == 0) {
      if (char* desc = snd_device_name_get_hint(*hint, "DESC"); desc != nullptr) {
        description = desc;
        std::free(desc);
      }
    }
    // Each hint string is allocated for the caller, so the name is freed on every pass, matching
    // or not; freeing null does nothing.
    std::free(name);
  }
  snd_device_name_free_hint(hints);
  return description;
}
// Takes an open device through the whole set-up: layout, geometry, reading back what was granted,
// software parameters, then prepare. The first failure ends it with kNone and the error's text.
ConfiguredPcm configure_pcm(snd_pcm_t* pcm, const ChosenConfig& config,
                            const BufferRequest& request) {
  HwParams hw = new_hw_params();
  if (!hw) return {kNone, {}, "snd_pcm_hw_params_malloc failed"};
  SwParams sw = new_sw_params();
  if (!sw) return {kNone, {}, "snd_pcm_sw_params_malloc failed"};
  const HwSetup setup = set_basic(pcm, hw.get(), config);
  if (!setup.error.empty()) return {kNone, {}, setup.error};
  const std::string geometry_error =
      request.system_default ? set_default_geometry(pcm, hw.get(), config)
                             : set_fixed_geometry(pcm, hw.get(), request.frames);
  if (!geometry_error.empty()) return {kNone, {}, geometry_error};

  Geometry geometry;
  geometry.rate = config.rate;
  // Reads the real period and buffer back, as the device may have granted values near the request
  // rather than equal to it.
  if (AlsaFailure failure = read_geometry(hw.get(), geometry)) {
    return {kNone, {}, failure_text(failure)};
  }
  // A period of 0 would also make the start threshold and the wake-up level 0.
  if (geometry.period == 0) return {kNone, {}, "the device granted an empty period"};
  if (AlsaFailure failure = set_software(pcm, sw.get(), geometry)) {
    return {kNone, {}, failure_text(failure)};
  }
  if (int err = snd_pcm_prepare(pcm); err < 0) {
    return {kNone, {}, alsa_failure("snd_pcm_prepare", err)};
  }
  return {setup.encoding, geometry, {}};
}

// Allocates both parameter sets in advance, so that `install` can later run on the audio worker
// without allocating. Null when either allocation fails.
std::unique_ptr<PeriodChanger> PeriodChanger::make(const StreamLayout& layout) {
  HwParams hw = new_hw_params();
  SwParams sw = new_sw_params();
  if (!hw || !sw) return nullptr;
  return std::unique_ptr<PeriodChanger>(new PeriodChanger(layout, std::move(hw), std::move(sw)));
}

// Gives an open stream a new period while keeping its encoding, rate and channels. `geometry` is
// meaningful only when `failure` is unset, and then holds what the device granted, which may
// differ from `period`.
PeriodChanger::Result PeriodChanger::install(snd_pcm_t* pcm, snd_pcm_uframes_t period) {
  Result result;
  result.geometry.rate = layout_.rate;
  // A running stream cannot release its parameters, so it is stopped first; frames still queued
  // are discarded.
  snd_pcm_drop(pcm);
  snd_pcm_hw_free(pcm);
  // From here each step runs only if those before it succeeded, so `failure` keeps the first call
  // that went wrong.
  result.failure = reset_with_access(pcm, hw_.get());
  if (!result.failure) result.failure = set_layout(pcm, hw_.get(), layout_);
  if (!result.failure) result.failure = set_period_and_buffer(pcm, hw_.get(), period);
  if (!result.failure) result.failure = apply_hw(pcm, hw_.get());
  if (!result.failure) result.failure = read_geometry(hw_.get(), result.geometry);
  if (!result.failure) result.failure = set_software(pcm, sw_.get(), result.geometry);
  if (!result.failure) {
    if (int err = snd_pcm_prepare(pcm); err < 0) result.failure = {"snd_pcm_prepare", err};
  }
  return result;
}

}  // namespace corvella
