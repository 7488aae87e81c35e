/*
 * Checks mixing and resampling without a sound device, by filling jitter buffers by hand and
 * comparing what RenderState produces with values calculated separately. Packets go into a slot of
 * the shared SlotTable, render or fill pulls them through chain, reverb and mix, and VoiceTwin
 * runs the same packets through its own copies of those parts. In measure mode the expected values
 * need no packets, since click_at gives the click from the frame number alone. measured_latency()
 * outlives a test, so two tests store -1 in it themselves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "audio/output.h"
#include "audio/render.h"
#include "dsp/voice_chain.h"
#include "jitter/jitter_buffer.h"
#include "mics/voice_taps.h"
#include "singer/slots.h"

namespace corvella {
namespace {

constexpr std::int64_t kFixedTarget = 64;
constexpr std::int64_t kMaxTarget = 1200;

std::shared_ptr<SlotTable> make_table() {
  return std::make_shared<SlotTable>(kFixedTarget, kMaxTarget);
}

// The phase follows the absolute sample number first + i, so consecutive packets join into one
// unbroken sine. A 220 Hz cycle lasts about 218 samples, more than a 200-sample packet, so
// starting each packet at zero would put a jump at the joins.
std::vector<float> voice_packet(std::size_t first, std::size_t n, float amplitude) {
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) {
    samples[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f *
                                      static_cast<float>(first + i) / 48000.0f);
  }
  return samples;
}

// The same slot pipeline built from the parts, to predict what one slot adds to the mix.
struct VoiceTwin {
  JitterBuffer jitter{kFixedTarget, kMaxTarget};
  VoiceChain chain;
  StereoReverb reverb;
  std::atomic<float> peak{0.0f};
  // Dry output of all blocks so far, taken before the reverb, because wave peaks and taps are
  // checked over the whole run.
  std::vector<float> chain_output;

  std::vector<float> mix_block(std::size_t f, const VoiceSettingsValues& settings) {
    std::vector<float> x(f);
    jitter.read_block(x);
    chain.process(x, settings, peak);
    chain_output.insert(chain_output.end(), x.begin(), x.end());
    const float w = settings.reverb / 100.0f;
    std::vector<float> mix(2 * f);
    for (std::size_t j = 0; j < f; ++j) {
      // One mono sample feeds both sides and only the wet parts differ. With a setting of 35, w is
      // 0.35 and each side gets 0.65 of the dry sample plus 0.35 of its own wet one.
      const auto [wet_left, wet_right] = reverb.process(x[j]);
      mix[2 * j] = x[j] * (1.0f - w) + wet_left * w;
      mix[2 * j + 1] = x[j] * (1.0f - w) + wet_right * w;
    }
    return mix;
  }
};

TEST(Render, OneSlotAddsItsChainOutputAndReverbByTheWetShare) {
  auto slots = make_table();
  SingerSlot& slot = (*slots)[2];
  slot.phone_id.store(0x51);
  RenderState state(slots, 1.0, false, 2);
  VoiceTwin twin;

  // 200 does not divide 480, so wave entries end inside render blocks: the first one is complete
  // after 80 samples of the third block. The count must therefore carry over between calls.
  constexpr std::size_t kBlock = 200;
  // The wet share changes between blocks; at 0 the reverb still runs so its tail continues.
  const float wet_shares[] = {35.0f, 35.0f, 0.0f, 0.0f, 100.0f, 100.0f, 20.0f, 20.0f, 50.0f, 50.0f};
  std::size_t block_index = 0;
  for (float wet : wet_shares) {
    const std::vector<float> packet = voice_packet(block_index * kBlock, kBlock, 0.3f);
    // Arrival time follows the stream position exactly, for example 600 / 48000 = 0.0125 s for
    // block 3, so the packets show no network jitter.
    const double now = static_cast<double>(block_index) * kBlock / 48000.0;
    slot.jitter.write_packet(static_cast<std::uint32_t>(block_index * kBlock), packet, now);
    twin.jitter.write_packet(static_cast<std::uint32_t>(block_index * kBlock), packet, now);
    slot.settings.reverb.store(wet);
    VoiceSettingsValues settings = slot.settings.load();

    state.render(kBlock);
    const std::vector<float> expected = twin.mix_block(kBlock, settings);
    for (std::size_t i = 0; i < expected.size(); ++i) {
      ASSERT_FLOAT_EQ(state.mix()[i], expected[i]) << "block " << block_index << " cell " << i;
    }
    ++block_index;
  }
  // max_element compares magnitudes but yields the signed sample, which is why fabs is applied
  // again below. Nothing resets output_peak during the test, so it must equal the maximum over all
  // ten blocks.
  const float loudest = *std::max_element(
      twin.chain_output.begin(), twin.chain_output.end(),
      [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  EXPECT_GT(std::fabs(loudest), 0.1f);  // the voice got through the chain
  EXPECT_FLOAT_EQ(slot.output_peak.load(), std::fabs(loudest));

  // 2000 chain samples make four complete 480-sample wave entries.
  EXPECT_EQ(slot.wave_write_index.load(), 4u);
  for (std::size_t entry = 0; entry < 4; ++entry) {
    float peak = 0.0f;
    for (std::size_t i = entry * 480; i < (entry + 1) * 480; ++i) {
      peak = std::max(peak, std::fabs(twin.chain_output[i]));
    }
    EXPECT_FLOAT_EQ(slot.wave_history[entry].load(), peak) << entry;
  }
  // The other slots hold no phone and were left alone.
  EXPECT_EQ((*slots)[1].wave_write_index.load(), 0u);
  EXPECT_EQ((*slots)[1].jitter.stats().underruns.load(), 0u);
}

// The microphones get each slot's chain output of the block (no reverb, whatever the wet
// share), on its own source and on its channel of the six-channel one; free slots are silent.
TEST(Render, TapsCarryEachSlotsDryVoiceAndSilenceForFreeSlots) {
  auto slots = make_table();
  SingerSlot& slot = (*slots)[2];
  slot.phone_id.store(0x52);
  // A large wet share makes the check strict: a tap taken after the reverb would no longer equal
  // the dry output.
  slot.settings.reverb.store(60.0f);
  auto taps = std::make_shared<VoiceTaps>();
  RenderState state(slots, 1.0, false, 2, taps);
  VoiceTwin twin;
  constexpr std::size_t kBlock = 240;
  constexpr std::size_t kBlocks = 6;
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const std::vector<float> packet = voice_packet(b * kBlock, kBlock, 0.3f);
    const double now = static_cast<double>(b) * kBlock / 48000.0;
    slot.jitter.write_packet(static_cast<std::uint32_t>(b * kBlock), packet, now);
    twin.jitter.write_packet(static_cast<std::uint32_t>(b * kBlock), packet, now);
    state.render(kBlock);
    twin.mix_block(kBlock, slot.settings.load());
  }
  const std::size_t frames = kBlock * kBlocks;
  std::vector<float> singer(frames);
  // All six blocks are read at once, so a tap has to hold 1440 frames without a reader in between.
  ASSERT_EQ(taps->singer(2).read(singer), frames);
  EXPECT_EQ(singer, twin.chain_output);
  EXPECT_GT(*std::max_element(singer.begin(), singer.end()), 0.1f);
  std::vector<float> all(6 * frames);
  ASSERT_EQ(taps->all().read(all), frames);
  for (std::size_t k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    std::vector<float> channel(frames);
    // The shared tap interleaves by slot: the sample of slot 2 in frame 10 is cell 62.
    for (std::size_t j = 0; j < frames; ++j) channel[j] = all[6 * j + k];
    if (k == 2) {
      EXPECT_EQ(channel, twin.chain_output);
      continue;
    }
    EXPECT_TRUE(std::all_of(channel.begin(), channel.end(), [](float x) { return x == 0.0f; }));
    std::vector<float> own(frames, 1.0f);
    ASSERT_EQ(taps->singer(k).read(own), frames);
    EXPECT_TRUE(std::all_of(own.begin(), own.end(), [](float x) { return x == 0.0f; }));
  }
}

TEST(Render, NoPhoneGivesSilenceInEveryFormatAndLayout) {
  auto slots = make_table();
  for (unsigned channels : {1u, 2u, 3u, 6u}) {
    SCOPED_TRACE(channels);
    RenderState state(slots, 1.0, false, channels);
    // The 9 in each buffer shows up any cell that fill skips, including the channels beyond the
    // first two.
    std::vector<float> f32(300 * channels, 9.0f);
    std::vector<std::int32_t> s32(300 * channels, 9);
    std::vector<std::int16_t> s16(300 * channels, 9);
    std::vector<std::uint16_t> u16(300 * channels, 9);
    state.fill(std::span<float>(f32));
    state.fill(std::span<std::int32_t>(s32));
    state.fill(std::span<std::int16_t>(s16));
    state.fill(std::span<std::uint16_t>(u16));
    EXPECT_TRUE(std::all_of(f32.begin(), f32.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(s32.begin(), s32.end(), [](std::int32_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(s16.begin(), s16.end(), [](std::int16_t v) { return v == 0; }));
    EXPECT_TRUE(std::all_of(u16.begin(), u16.end(), [](std::uint16_t v) { return v == 0x8000; }));
  }
}

// The measure-mode click as the mix carries it at 48 kHz frame c.
float click_at(std::int64_t c) {
  // The phase restarts at every period. At 1 kHz a cycle has 48 frames, so h = 12 is a quarter
  // cycle and gives the full 0.5.
  const std::int64_t h = c % kClickPeriod;
  return h < kClickLength ? 0.5f * std::sin(static_cast<float>(h) * 6283.1855f / 48000.0f) : 0.0f;
}

TEST(Render, DirectPathWritesEveryFrameOfALargeRequestInEachLayout) {
  auto slots = make_table();
  // A value left by an earlier test would spoil the check for -1 at the end.
  measured_latency().store(-1);
  // A 1000-frame request is rendered in blocks of 256, 256, 256 and 232; the click sits at
  // its start, and the timeline covers exactly the request.
  RenderState mono(slots, 1.0, true, 1);
  std::vector<float> out(1000);
  mono.fill(std::span<float>(out));
  EXPECT_EQ(mono.probe().timeline(), 1000);
  for (std::size_t n = 0; n < out.size(); ++n) ASSERT_FLOAT_EQ(out[n], click_at(n)) << n;

  RenderState wide(slots, 1.0, true, 4);
  std::vector<std::int16_t> wide_out(4 * 1000);
  wide.fill(std::span<std::int16_t>(wide_out));
  for (std::size_t n = 0; n < 1000; ++n) {
    ASSERT_EQ(wide_out[4 * n], to_s16(click_at(n))) << n;
    ASSERT_EQ(wide_out[4 * n + 1], to_s16(click_at(n))) << n;
    ASSERT_EQ(wide_out[4 * n + 2], 0) << n;
    ASSERT_EQ(wide_out[4 * n + 3], 0) << n;
  }
  // Nobody in slot 0, so no click came back.
  EXPECT_EQ(measured_latency().load(), -1);
}

TEST(Render, MeasureModeKeepsSlotZeroOutOfTheMix) {
  auto slots = make_table();
  SingerSlot& slot0 = (*slots)[0];
  slot0.phone_id.store(0x99);
  RenderState state(slots, 1.0, true, 2);
  for (std::size_t block = 0; block < 10; ++block) {
    // At 0.8 the voice is louder than the click, so any leak of it into the mix breaks the
    // equality below.
    const std::vector<float> packet = voice_packet(block * 256, 256, 0.8f);
    slot0.jitter.write_packet(static_cast<std::uint32_t>(block * 256), packet,
                              static_cast<double>(block) * 256 / 48000.0);
    state.render(256);
    for (std::size_t j = 0; j < 256; ++j) {
      const float click = click_at(static_cast<std::int64_t>(block * 256 + j));
      ASSERT_FLOAT_EQ(state.mix()[2 * j], click);
      ASSERT_FLOAT_EQ(state.mix()[2 * j + 1], click);
    }
  }
  // The probe did read slot 0's stream, but no chain ran for it.
  EXPECT_GT(slot0.jitter.stats().read_head.load(), 0);
  EXPECT_EQ(slot0.wave_write_index.load(), 0u);
  EXPECT_EQ(slot0.output_peak.load(), 0.0f);
  measured_latency().store(-1);
}

// 48 kHz mix frames rendered in 64-frame chunks, as the resampler renders them.
std::vector<float> reference_click_mix(std::size_t frames) {
  RenderState reference(make_table(), 1.0, true, 2);
  std::vector<float> left;
  // Whole chunks are rendered, so the result can be longer than asked: 100000 frames take 1563
  // chunks and give 100032. Keeping the left side is enough because the click is the same on both.
  while (left.size() < frames) {
    reference.render(kResampleChunk);
    for (std::size_t j = 0; j < kResampleChunk; ++j) left.push_back(reference.mix()[2 * j]);
  }
  return left;
}

TEST(Render, ResamplerInterpolatesTheMixLinearlyAtAnyDeviceRate) {
  // Must reach beyond the last mix frame any rate reads. At 8000 Hz, 49 callbacks of 333 frames at
  // ratio 6 advance 97902 frames, which 100000 covers.
  const std::vector<float> mix = reference_click_mix(2 * 48000 + 4000);
  for (std::uint32_t rate : {44100u, 32000u, 24000u, 22050u, 16000u, 8000u, 96000u}) {
    SCOPED_TRACE(rate);
    const double ratio = 48000.0 / rate;
    RenderState state(make_table(), ratio, true, 2);
    const std::size_t device_frames = static_cast<std::size_t>(2.02 * rate);
    std::vector<float> out;
    // Odd callback sizes: the resampler's position carries over between callbacks.
    for (std::size_t done = 0; done < device_frames; done += 333) {
      std::vector<float> period(2 * 333);
      state.fill(std::span<float>(period));
      out.insert(out.end(), period.begin(), period.end());
      // Up to ratio 2 the queue may hold one 64-frame chunk plus one frame kept for interpolation,
      // so a larger size means audio was rendered ahead of need.
      if (ratio <= 2.0) {
        ASSERT_LE(state.queue().size(), 65u);
      }
    }
    double position = 0.0;
    for (std::size_t n = 0; n < out.size() / 2; ++n, position += ratio) {
      // At 32000 Hz, n = 1 lies at 1.5, so i = 1, t = 0.5 and the result is the mean of mix frames
      // 1 and 2.
      const auto i = static_cast<std::size_t>(position);
      const float t = static_cast<float>(position - static_cast<double>(i));
      const float expected = mix[i] + t * (mix[i + 1] - mix[i]);
      ASSERT_NEAR(out[2 * n], expected, 2e-5f) << n;
      ASSERT_EQ(out[2 * n], out[2 * n + 1]) << n;
    }
    // Everything rendered was consumed except what still waits in the queue.
    const auto consumed = static_cast<std::int64_t>(static_cast<double>(out.size() / 2) * ratio);
    // timeline() counts the frames rendered, so subtracting the queue leaves those consumed. One
    // frame of tolerance covers the truncated fraction of the position.
    EXPECT_NEAR(static_cast<double>(state.probe().timeline() -
                                    static_cast<std::int64_t>(state.queue().size())),
                static_cast<double>(consumed), 1.0);
  }
}

TEST(ResampleQueue, KeepsOrderAcrossTheRingEdgeAndNeverExceedsCapacity) {
  ResampleQueue queue;
  std::vector<float> block(2 * kResampleChunk);
  float next = 0.0f;
  float expected_front = 0.0f;
  // Each round adds 64 frames and drops 50, a net gain of 14, so 560 remain after 40 rounds. The
  // 2560 frames pushed exceed the capacity, which the second half shows to be at most 1280, so the
  // ring has to wrap.
  for (int round = 0; round < 40; ++round) {
    for (std::size_t j = 0; j < kResampleChunk; ++j) {
      block[2 * j] = next;
      block[2 * j + 1] = -next;
      next += 1.0f;
    }
    queue.push_interleaved(block);
    EXPECT_EQ(queue[0].left, expected_front);
    EXPECT_EQ(queue[queue.size() - 1].right, -(next - 1.0f));
    expected_front += static_cast<float>(queue.pop_front(50));
  }
  EXPECT_EQ(queue.size(), 40u * (kResampleChunk - 50));

  ResampleQueue full;
  for (int round = 0; round < 20; ++round) full.push_interleaved(block);
  EXPECT_EQ(full.size(), kResampleCapacity);
  EXPECT_EQ(full.room(), 0u);
  EXPECT_EQ(full.pop_front(5000), kResampleCapacity);
  EXPECT_EQ(full.size(), 0u);
}

}  // namespace
}  // namespace corvella
