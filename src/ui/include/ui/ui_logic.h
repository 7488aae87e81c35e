// The windows' arithmetic and texts, kept apart from the toolkit so they can be checked alone:
// value texts, meter, overlay fades, ordering, geometry and colours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/units.h"

namespace corvella::ui {

// ---- Main window ------------------------------------------------------------------------------

struct Rgba8 {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

constexpr Rgba8 kGreen{52, 199, 89, 255};
constexpr Rgba8 kYellow{255, 255, 0, 255};
constexpr Rgba8 kRed{255, 0, 0, 255};
constexpr Rgba8 kOrange{255, 159, 10, 255};

// (slot_index, phone_id) of one listed phone.
using ListedPhone = std::pair<std::uint64_t, std::uint64_t>;

// The phones that have a view and still hold a slot, by slot then phone. `slot_phone_ids[i]`
// is the phone_id of slot i. `out` is cleared and refilled so its storage is reused.
void listed_phones(const std::vector<std::uint64_t>& view_ids,
                   const std::array<std::uint64_t, 6>& slot_phone_ids,
                   std::vector<ListedPhone>& out);

// round(value × factor) as a whole number: halves away from zero, NaN → 0, saturated to 32 bits.
std::int32_t rounded_value(float value, float factor);

// The texts below are written into `out` (cleared first), so a caller that formats them every
// frame can keep reusing one buffer.

// "{n} {suffix}" of a slider's value text.
void value_text(std::string& out, float value, float factor, std::string_view suffix);

// "Wi-Fi buffer {:.0} ms · dropouts {}/s"
void panel_statistics_text(std::string& out, float queued_ms, std::uint64_t dropouts_per_second);

// "This computer: \"{}\"  ·  {}  ·  UDP port {}"
void address_line(std::string& out, std::string_view computer_name,
                  std::string_view local_address);

// Share of the level meter that is filled, 0 at −80 dB and below, 1 at 0 dB and above.
float meter_fill(float level_db);
Rgba8 meter_colour(float level_db);

// ---- Overlay ----------------------------------------------------------------------------------

constexpr float kRowWidth = 354.0f;
constexpr float kRowHeight = 64.0f;
constexpr float kRowPitch = 74.0f;
constexpr float kOverlayTop = 140.0f;
constexpr float kOverlayRightMargin = 12.0f;
constexpr float kFallbackLeft = 1554.0f;
constexpr float kRowRounding = 16.0f;
constexpr float kNameLeft = 16.0f;
constexpr float kNameFontSize = 17.0f;
constexpr std::size_t kNameMaxChars = 12;
constexpr float kWaveLeft = kRowWidth - 216.0f;
constexpr float kWaveWidth = 200.0f;
constexpr float kWaveMidY = 32.0f;
constexpr float kWaveMaxHeight = 44.0f;
constexpr double kSingingHoldS = 1.5;
constexpr float kFadeS = 0.7f;

// Fade of each phone's row, held under the phone's identity for the life of the window.
// The first request for an identity answers its target at once; later ones move linearly
// toward the target by dt / 0.7 and stay within [0, 1].
class FadeStore {
 public:
  float animate(std::uint64_t identity, bool target, double dt);

 private:
  std::map<std::uint64_t, float> fades_;
};

// A name as the overlay shows it: more than 12 Unicode scalar values become the first 11 and "…".
std::string overlay_name(std::string_view name);

// Byte-wise name order (a prefix sorts first), stable for equal names.
template <typename Entry, typename NameOf>
void sort_by_name(std::vector<Entry>& entries, NameOf name_of);

struct Rect {
  float x = 0, y = 0, w = 0, h = 0;
};

// Screen rectangle of the overlay with `rows` rows, in the window system's units; `monitor` is
// the monitor's position and width in those units, or nothing when it is not known. The
// overlay's own geometry is in points, `scale` units each.
struct MonitorArea {
  float x = 0, y = 0, width = 0;
};
Rect overlay_rect(std::size_t rows, std::optional<MonitorArea> monitor, float scale = 1.0f);

// Row colours in premultiplied form (each colour channel already multiplied by alpha).
Rgba8 row_background(float fade);
Rgba8 name_colour(float fade);

// The straight-alpha colour that looks the same as `premultiplied` through a renderer that
// blends source × alpha + destination × (1 − alpha).
Rgba8 unpremultiply(Rgba8 premultiplied);

// HSV (hue wrapped into [0, 1)) to three linear-light values.
std::array<float, 3> hsv_to_rgb(float hue, float saturation, float value);
// The sRGB transfer curve, linear [0, 1] to an 8-bit code.
std::uint8_t srgb_encode(float linear);

struct Bar {
  float x0, y0, x1, y1;  // relative to the row's top-left corner
  float rounding;
  Rgba8 colour;           // premultiplied
};

// Bar j of n for waveform value v, in a row of fade f.
Bar waveform_bar(std::size_t j, std::size_t n, float v, float fade);

// The waveform area of a row as an image: 200 × 44 pixels whose top-left corner is at
// (kWaveLeft, kWaveMidY − 22) in the row.
constexpr int kWaveImageWidth = 200;
constexpr int kWaveImageHeight = 44;
using WaveImage = std::array<std::uint32_t, kWaveImageWidth * kWaveImageHeight>;

// Draws the bars into `image` (straight-alpha RGBA, red in the lowest byte; transparent where
// no bar is) exactly as a GL rasteriser fills their rectangles: a pixel belongs to a bar when
// its centre lies inside, left and top edges included, edges on GL's 1/256-pixel grid.
// Returns false, drawing nothing, when the bars have rounded corners (fewer than 100 bars).
bool rasterise_waveform(const std::vector<float>& waveform, float fade, WaveImage& image);

// ---- template ---------------------------------------------------------------------------------

// Insertion sort: at most six rows, and unlike std::stable_sort it needs no scratch buffer in
// a loop that runs every frame.
template <typename Entry, typename NameOf>
void sort_by_name(std::vector<Entry>& entries, NameOf name_of) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    Entry moving = std::move(entries[i]);
    const std::string_view name(name_of(moving));
    std::size_t j = i;
    for (; j > 0 && name < std::string_view(name_of(entries[j - 1])); --j) {
      entries[j] = std::move(entries[j - 1]);
    }
    entries[j] = std::move(moving);
  }
}

}  // namespace corvella::ui
