/*
 * Turns a device query into a playing worker. The query and the configuration are settled once;
 * each buffer request then gets its own PCM, render state and worker, and the first worker that
 * starts ends the search. Failures travel as error text beside a null worker, and when every
 * request fails the last one's text is returned.
 */
#include "stream_build.h"

#include <utility>
#include <vector>

#include "audio/buffer_growth.h"
#include "audio/config.h"
#include "base/units.h"
#include "realtime_priority.h"

namespace corvella {
namespace {

PeriodBuffer make_period_buffer(SampleFormat format, std::size_t samples) {
  switch (format) {
    case SampleFormat::i32: return std::vector<std::int32_t>(samples);
    case SampleFormat::i16: return std::vector<std::int16_t>(samples);
    // Unsigned samples are silent at mid-scale, 0x8000; the zeros that serve the other formats
    // would be the lowest level here.
    case SampleFormat::u16: return std::vector<std::uint16_t>(samples, 0x8000);
    default: return std::vector<float>(samples);
  }
}

struct Attempt {
  std::unique_ptr<AudioWorker> worker;
  std::string error;
};

// Opens "default" at the worker's priority: the threads a plugin starts to carry the stream
// (PulseAudio's) inherit it, so that a busy machine cannot keep them from serving the worker.
std::string open_pcm_for_worker(PcmHandle& pcm) {
  const WorkerPriorityScope priority;
  return open_pcm(pcm);
}

// Opens and configures "default" for one buffer request; the worker is not started yet.
Attempt build_worker(const ChosenConfig& config, const BufferRequest& request,
                     std::unique_ptr<RenderState> state, WorkerReports& reports) {
  AudioWorker::Device device;
  if (std::string error = open_pcm_for_worker(device.pcm); !error.empty()) return {nullptr, error};
  const ConfiguredPcm configured = configure_pcm(device.pcm.get(), config, request);
  if (!configured.error.empty()) return {nullptr, configured.error};
  device.geometry = configured.geometry;
  device.channels = config.channels;
  // ALSA answers 1 for big-endian, 0 for little-endian and a negative code where byte order has no
  // meaning, so a plain truth test would also swap in the last case.
  device.swap = snd_pcm_format_big_endian(configured.encoding) == 1;
  device.changer = PeriodChanger::make({configured.encoding, config.rate, config.channels});
  if (!device.changer) return {nullptr, "snd_pcm_hw_params_malloc failed"};
  const BufferGrowth growth(device.geometry.buffer, config.rate);
  // Sized in samples for the largest buffer that growth may reach: a maximum of 4096 stereo frames
  // needs 8192.
  PeriodBuffer buffer = make_period_buffer(config.format, growth.max_buffer() * config.channels);
  return {std::make_unique<AudioWorker>(std::move(device), std::move(state), std::move(buffer),
                                        growth, reports),
          {}};
}

}  // namespace

Negotiated negotiate(const Negotiation& with, WorkerReports& reports) {
  const DeviceQuery query = query_device();
  if (!query.error.empty()) return {nullptr, {}, query.error};
  const ConfigChoice choice = choose_config(query.ranges);
  if (!choice.config) return {nullptr, {}, choice.error};
  const ChosenConfig& config = *choice.config;

  std::string last_error;
  for (const BufferRequest& request : buffer_requests(with.buffer_frames)) {
    // Made anew on each pass because build_worker consumes it even when it fails. The cast keeps
    // the ratio fractional: 48000 over 44100 gives about 1.088, not 1.
    auto state = std::make_unique<RenderState>(
        with.slots, static_cast<double>(kStreamRate) / config.rate, with.measure,
        config.channels, with.taps);
    Attempt attempt = build_worker(config, request, std::move(state), reports);
    if (attempt.worker) {
      if (std::string error = attempt.worker->start(); error.empty()) {
        return {std::move(attempt.worker),
                describe_output(device_name(default_description()), config.rate,
                                config.channels, request),
                {}};
      } else {
        attempt.error = std::move(error);
      }
    }
    // A worker that was built but did not start is destroyed with the attempt at the end of this
    // pass, before the next request opens the device.
    last_error = std::move(attempt.error);
  }
  return {nullptr, {}, last_error};
}

}  // namespace corvella
