// ALSA device access for the output: opening "default", asking what it supports, and setting
// a stream's hardware and software parameters. Nothing here runs on the audio worker but
// PeriodChanger::install, which neither allocates nor composes text.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/config.h"

namespace corvella {

inline constexpr const char* kDeviceName = "default";

// "{call} failed: {ALSA's text} (os error N)".
std::string alsa_failure(const char* call, long err);

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

struct SwParamsFree {
  void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

HwParams new_hw_params();
// Opens "default" for playback without blocking; the error text on failure.
std::string open_pcm(PcmHandle& pcm);

struct DeviceQuery {
  std::vector<ConfigRange> ranges;
  std::string error;
};

// Every configuration "default" supports, one range per format, channel count and rate span.
DeviceQuery query_device();

// The description ALSA's name hints give the "default" PCM.
std::optional<std::string> default_description();

struct Geometry {
  unsigned rate = 0;
  snd_pcm_uframes_t period = 0;
  snd_pcm_uframes_t buffer = 0;
};

struct ConfiguredPcm {
  snd_pcm_format_t encoding = SND_PCM_FORMAT_UNKNOWN;
  Geometry geometry;
  std::string error;  // set when the configuration failed
};

// Sets the hardware parameters of `config` with the period `request` asks for, the software
// parameters for that geometry, and prepares the PCM.
ConfiguredPcm configure_pcm(snd_pcm_t* pcm, const ChosenConfig& config,
                            const BufferRequest& request);

// The ALSA call that failed and its error; no call when nothing failed.
struct AlsaFailure {
  const char* call = nullptr;  // a literal
  int err = 0;
  explicit operator bool() const { return call != nullptr; }
};

// What a configured stream's samples are: the encoding the device took, its rate, channels.
struct StreamLayout {
  snd_pcm_format_t encoding = SND_PCM_FORMAT_UNKNOWN;
  unsigned rate = 0;
  unsigned channels = 0;
};

// Gives a configured PCM another period, on the audio worker: the parameter blocks are
// allocated beforehand, on the thread that builds the stream. Used by one thread at a time.
class PeriodChanger {
 public:
  // Null when the parameter blocks cannot be allocated.
  static std::unique_ptr<PeriodChanger> make(const StreamLayout& layout);

  struct Result {
    AlsaFailure failure;
    Geometry geometry;  // what the device granted, when nothing failed
  };
  // Drops what the PCM holds, installs a period near `period` frames in a buffer of two, the
  // software parameters for it (as configure_pcm sets them), and prepares the PCM.
  Result install(snd_pcm_t* pcm, snd_pcm_uframes_t period);

 private:
  PeriodChanger(const StreamLayout& layout, HwParams hw, SwParams sw)
      : layout_(layout), hw_(std::move(hw)), sw_(std::move(sw)) {}

  StreamLayout layout_;
  HwParams hw_;
  SwParams sw_;
};

}  // namespace corvella
