/*
 * Turns values into what the interface shows: texts, meter levels, fades, geometry, colours and
 * waveform pixels. Apart from the fade values kept in FadeStore, results depend only on the
 * arguments and constants. Colours are built premultiplied by their alpha. A waveform goes from
 * rasterise_waveform through waveform_bar for each sample, and the bar's colour is then divided by
 * its alpha again before it is stored as a texel.
 */
#include "ui/ui_logic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace corvella::ui {

// Pairs each viewed id with the first slot that holds it. Ids found in no slot are dropped, and
// the final sort makes the result independent of the order of the views.
void listed_phones(const std::vector<std::uint64_t>& view_ids,
                   const std::array<std::uint64_t, 6>& slot_phone_ids,
                   std::vector<ListedPhone>& out) {
  out.clear();
  for (std::uint64_t id : view_ids) {
    for (std::size_t slot = 0; slot < slot_phone_ids.size(); ++slot) {
      if (slot_phone_ids[slot] == id) {
        out.emplace_back(slot, id);
        break;
      }
    }
  }
  std::sort(out.begin(), out.end());
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. The range checks must come before
// the cast, because converting an out-of-range float to an integer is undefined.
std::int32_t rounded_value(float value, float factor) {
  const float r = std::round(value * factor);
  if (std::isnan(r)) return 0;
  // 2^31 is exact in float; everything at or beyond it saturates.
  constexpr float kLimit = 2147483648.0f;
  if (r >= kLimit) return std::numeric_limits<std::int32_t>::max();
  // The comparison is strict because -2^31 itself fits in the result type.
  if (r < -kLimit) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

namespace {

void append_integer(std::string& text, long long value) {
  // The longest 64-bit value takes 20 characters with its sign, so the text is never cut and n is
  // its true length.
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "%lld", value);
  text.append(buffer, static_cast<std::size_t>(n));
}

void append_unsigned(std::string& text, unsigned long long value) {
  char buffer[32];
  const int n = std::snprintf(buffer, sizeof buffer, "%llu", value);
  text.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace

// For example, value 0.256 with factor 100 and suffix "%" gives "26 %".
void value_text(std::string& out, float value, float factor, std::string_view suffix) {
  out.clear();
  append_integer(out, rounded_value(value, factor));
  out += ' ';
  out += suffix;
}

namespace {

// A float with no decimals, rounding half to even on its exact binary value, with the
// spellings of non-finite values that the statistics log uses elsewhere.
void append_whole(std::string& text, float value) {
  if (std::isnan(value)) {
    text += "NaN";
  } else if (std::isinf(value)) {
    text += value > 0 ? "inf" : "-inf";
  } else {
    // The largest float has 39 digits before the point, so 64 bytes hold every finite value. A
    // value of 2.5 reads "2" here, whereas rounded_value would make it 3.
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%.0f", static_cast<double>(value));
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

void panel_statistics_text(std::string& out, float queued_ms, std::uint64_t dropouts_per_second) {
  out.assign("Wi-Fi buffer ");
  append_whole(out, queued_ms);
  out += " ms \u00b7 dropouts ";
  append_unsigned(out, dropouts_per_second);
  out += "/s";
}

void address_line(std::string& out, std::string_view computer_name,
                  std::string_view local_address) {
  out.assign("This computer: \"");
  out += computer_name;
  out += "\"  \u00b7  ";
  out += local_address;
  out += "  \u00b7  UDP port ";
  append_unsigned(out, kStreamPort);
}

// Maps -80 dB to empty and 0 dB to full, linear in decibels: -20 dB fills 0.75 of the meter. NaN
// needs its own check since std::clamp would hand it back unchanged.
float meter_fill(float level_db) {
  const float f = (level_db + 80.0f) / 80.0f;
  if (std::isnan(f)) return 0.0f;
  return std::clamp(f, 0.0f, 1.0f);
}

// The limits belong to the calmer colour: exactly -3 dB is yellow and exactly -12 dB is green. NaN
// fails both comparisons and is green too.
Rgba8 meter_colour(float level_db) {
  if (level_db > -3.0f) return kRed;
  if (level_db > -12.0f) return kYellow;
  return kGreen;
}

// An identity seen for the first time starts at its goal without fading. Later calls move it
// linearly, so a dt of a quarter of kFadeS changes the value by 0.25.
float FadeStore::animate(std::uint64_t identity, bool target, double dt) {
  const float goal = target ? 1.0f : 0.0f;
  auto [it, first_sight] = fades_.try_emplace(identity, goal);
  if (first_sight) return goal;
  // A negative, zero or non-finite dt leaves the fade where it is. A very long frame simply ends
  // at 0 or 1.
  const double step = std::isfinite(dt) && dt > 0.0 ? dt / kFadeS : 0.0;
  const float value = it->second;
  it->second = target ? static_cast<float>(std::min(1.0, value + step))
                      : static_cast<float>(std::max(0.0, value - step));
  return it->second;
}

// Counts scalar values by skipping UTF-8 continuation bytes, so the cut never splits a character.
// A name that is too long keeps one character less than the limit, and the ellipsis takes the last
// place: with a limit of 12, 13 letters become 11 and the ellipsis.
std::string overlay_name(std::string_view name) {
  std::size_t scalars = 0;
  std::size_t cut = name.size();  // byte offset where the 12th scalar value starts
  for (std::size_t i = 0; i < name.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80;
    if (continuation) continue;
    ++scalars;
    if (scalars == kNameMaxChars) cut = i;
    if (scalars > kNameMaxChars) {
      std::string shown(name.substr(0, cut));
      shown += "\u2026";
      return shown;
    }
  }
  return std::string(name);
}

// The height is one pitch per row without the gap after the last row, so rows must be at least 1.
// The monitor's position and width are already in window units; only the constants, given in
// points, are scaled.
Rect overlay_rect(std::size_t rows, std::optional<MonitorArea> monitor, float scale) {
  Rect rect;
  rect.w = kRowWidth * scale;
  rect.h = (kRowPitch * static_cast<float>(rows) - (kRowPitch - kRowHeight)) * scale;
  if (monitor) {
    rect.x = monitor->x + monitor->width - (kRowWidth + kOverlayRightMargin) * scale;
    rect.y = monitor->y + kOverlayTop * scale;
  } else {
    rect.x = kFallbackLeft * scale;
    rect.y = kOverlayTop * scale;
  }
  return rect;
}

namespace {

// Halves go up. The clamp comes before the cast so that results outside 0 to 255 saturate instead
// of wrapping.
std::uint8_t round_to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::floor(value + 0.5f), 0.0f, 255.0f));
}

}  // namespace

// Grey 20 premultiplied by the row's alpha: a fade of 1 gives alpha 217 and grey 17, since 20 *
// 217 / 255 is about 17.02.
Rgba8 row_background(float fade) {
  // At most 85 % opaque so the desktop stays visible behind a full row.
  const float a = std::floor(217.0f * fade);
  const std::uint8_t grey = round_to_byte(20.0f * a / 255.0f);
  return {grey, grey, grey, round_to_byte(a)};
}

// White premultiplied by alpha has four equal channels; a fade of 0.5 gives 127 in each.
Rgba8 name_colour(float fade) {
  const std::uint8_t v = round_to_byte(std::floor(255.0f * fade));
  return {v, v, v, v};
}

// Undoes the multiplication by alpha, up to rounding: grey 17 at alpha 217 becomes 20 again. At
// alpha 0 the colour is lost and the division impossible, hence the early return.
Rgba8 unpremultiply(Rgba8 premultiplied) {
  if (premultiplied.a == 0) return {0, 0, 0, 0};
  const float scale = 255.0f / premultiplied.a;
  return {round_to_byte(premultiplied.r * scale), round_to_byte(premultiplied.g * scale),
          round_to_byte(premultiplied.b * scale), premultiplied.a};
}

// The hue counts in whole turns and wraps, so -0.25 means 0.75. Hue 0.5 with saturation 0.8 and
// value 1 falls in sector 3 and gives {0.2, 1, 1}.
std::array<float, 3> hsv_to_rgb(float hue, float saturation, float value) {
  const float h = hue - std::floor(hue);
  const float sector = std::floor(6.0f * h);
  const float q = 6.0f * h - sector;
  const float p0 = value * (1.0f - saturation);
  const float q1 = value * (1.0f - saturation * q);
  const float t1 = value * (1.0f - saturation * (1.0f - q));
  // A hue just below 1 can round up to sector 6, which is sector 0 again.
  switch (static_cast<int>(sector) % 6) {
    case 0: return {value, t1, p0};
    case 1: return {q1, value, p0};
    case 2: return {p0, value, t1};
    case 3: return {p0, q1, value};
    case 4: return {t1, p0, value};
    default: return {value, p0, q1};
  }
}

std::uint8_t srgb_encode(float linear) {
  // Written as a negation so that NaN also ends up as 0.
  if (!(linear > 0.0f)) return 0;
  if (linear >= 1.0f) return 255;
  const float encoded = linear <= 0.0031308f ? 12.92f * linear
                                             : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return round_to_byte(255.0f * encoded);
}

// Computes the bar for sample j of n; n must not be 0. The square root lifts quiet samples: v =
// 0.25 already reaches half of kWaveMaxHeight. A negative v makes the root NaN, which fmax
// replaces by the minimum height of 1.5.
Bar waveform_bar(std::size_t j, std::size_t n, float v, float fade) {
  const float count = static_cast<float>(n);
  const float pitch = kWaveWidth / count;
  // Leaves a gap of 1 between bars until the pitch falls below 2; from there the width stays 1.
  const float width = std::fmax(pitch - 1.0f, 1.0f);
  // fmin/fmax let a NaN sample count as full scale rather than poisoning the geometry.
  const float height = std::fmax(std::sqrt(std::fmin(v, 1.0f)) * kWaveMaxHeight, 1.5f);
  const float centre = kWaveLeft + static_cast<float>(j) * pitch + pitch / 2.0f;

  Bar bar;
  bar.x0 = centre - width / 2.0f;
  bar.x1 = centre + width / 2.0f;
  bar.y0 = kWaveMidY - height / 2.0f;
  bar.y1 = kWaveMidY + height / 2.0f;
  bar.rounding = std::floor(std::fmin(pitch / 2.0f, 255.0f));

  // Quiet bars lean blue-cyan, loud ones green; older bars on the left are fainter.
  const float hue = 0.53f - 0.12f * std::fmin(2.0f * v, 1.0f);
  const auto rgb = hsv_to_rgb(hue, 0.8f, 1.0f);
  // The oldest bar has a quarter of the fade and the newest stays just below all of it: with n = 4
  // the factors are 0.25, 0.4375, 0.625 and 0.8125.
  const float alpha = (0.25f + 0.75f * static_cast<float>(j) / count) * fade;
  bar.colour = {round_to_byte(srgb_encode(rgb[0]) * alpha), round_to_byte(srgb_encode(rgb[1]) * alpha),
                round_to_byte(srgb_encode(rgb[2]) * alpha), round_to_byte(255.0f * alpha)};
  return bar;
}

namespace {

// Rasterisers snap vertices to a sub-pixel grid before deciding coverage; 8 bits is what
// Mesa's and most hardware rasterisers use.
float snap_to_subpixel(float v) { return std::round(v * 256.0f) / 256.0f; }

// First and one-past-last pixel whose centre lies in [from, to), clamped to [0, limit).
std::pair<int, int> covered_pixels(float from, float to, int limit) {
  // Pixel p has its centre at p + 0.5, so the range 1.25 to 3.5 covers pixels 1 and 2; the centre
  // at 3.5 is excluded.
  const float first = std::ceil(snap_to_subpixel(from) - 0.5f);
  const float end = std::ceil(snap_to_subpixel(to) - 0.5f);
  const float lo = std::clamp(first, 0.0f, static_cast<float>(limit));
  // Using lo as the lower bound keeps the range from running backwards, so a bar outside the image
  // covers nothing.
  const float hi = std::clamp(end, lo, static_cast<float>(limit));
  return {static_cast<int>(lo), static_cast<int>(hi)};
}

}  // namespace

// Fills the image with plain rectangles and returns false if the bars have rounded corners, which
// it can't draw. The rounding depends only on the number of samples, so the first bar decides and
// the image is still blank then. An empty waveform succeeds with a blank image.
bool rasterise_waveform(const std::vector<float>& waveform, float fade, WaveImage& image) {
  const std::size_t n = waveform.size();
  image.fill(0);
  if (n == 0) return true;
  constexpr float kImageTop = kWaveMidY - kWaveMaxHeight / 2.0f;
  for (std::size_t j = 0; j < n; ++j) {
    const Bar bar = waveform_bar(j, n, waveform[j], fade);
    if (bar.rounding > 0.0f) return false;
    const Rgba8 c = unpremultiply(bar.colour);
    if (c.a == 0) continue;
    // Red goes in the lowest byte and alpha in the highest, with straight rather than
    // premultiplied colour.
    const std::uint32_t texel = std::uint32_t{c.r} | std::uint32_t{c.g} << 8 |
                                std::uint32_t{c.b} << 16 | std::uint32_t{c.a} << 24;
    const auto [x0, x1] = covered_pixels(bar.x0 - kWaveLeft, bar.x1 - kWaveLeft, kWaveImageWidth);
    const auto [y0, y1] = covered_pixels(bar.y0 - kImageTop, bar.y1 - kImageTop, kWaveImageHeight);
    for (int y = y0; y < y1; ++y) {
      // Texels are overwritten, not blended, so where narrow bars share a pixel the newer one
      // wins.
      for (int x = x0; x < x1; ++x) image[static_cast<std::size_t>(y * kWaveImageWidth + x)] = texel;
    }
  }
  return true;
}

}  // namespace corvella::ui
