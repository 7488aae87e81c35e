// ALSA device access for the output: opening "default", asking what it supports, and setting
// a stream's hardware and software parameters. Nothing here runs on the audio worker.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <optional>
#include <string>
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

}  // namespace corvella
