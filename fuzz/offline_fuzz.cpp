// Any bytes as a recording through offline processing into a WAV file: the run succeeds, the
// file has the canonical header for the whole samples given, and every sample in it is finite
// and within full scale; over a (small) length limit the run fails and leaves no file.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_support.h"
#include "offline/process_file.h"

using namespace corvella;

namespace {

std::uint32_t u32_at(const std::vector<char>& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::optional<float> gain;
  if (input.ConsumeBool()) gain = input.ConsumeFloatingPointInRange<float>(-60.0f, 60.0f);
  const std::uint64_t limit = input.ConsumeIntegralInRange<std::uint64_t>(0, 2000);
  const std::vector<std::uint8_t> recording = input.ConsumeRemainingBytes<std::uint8_t>();

  const std::filesystem::path in = fuzz::scratch_directory() / "take.f32";
  const std::filesystem::path out = fuzz::scratch_directory() / "take.wav";
  std::filesystem::remove(out);
  std::ofstream(in, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(recording.data()),
             static_cast<std::streamsize>(recording.size()));

  const std::uint64_t samples = recording.size() / 4;
  const int status = process_file(in, out, gain, limit);
  if (samples > limit) {
    fuzz::require(status == 1 && !std::filesystem::exists(out), "too long: refused, no file");
    return 0;
  }
  fuzz::require(status == 0, "any recording within the limit is processed");
  std::ifstream file(out, std::ios::binary);
  const std::vector<char> wav{std::istreambuf_iterator<char>(file),
                              std::istreambuf_iterator<char>()};
  fuzz::require(wav.size() == 44 + 4 * samples, "header and whole samples only");
  fuzz::require(std::memcmp(wav.data(), "RIFF", 4) == 0 && u32_at(wav, 4) == 36 + 4 * samples &&
                    u32_at(wav, 40) == 4 * samples,
                "size fields match the samples");
  for (std::size_t i = 44; i < wav.size(); i += 4) {
    const float s = std::bit_cast<float>(u32_at(wav, i));
    fuzz::require(std::isfinite(s) && std::fabs(s) <= 1.0f, "output within full scale");
  }
  return 0;
}
