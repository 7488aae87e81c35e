#include "font_library.h"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <imgui_freetype.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "ui/ui_logic.h"

namespace corvella::ui {

namespace {

constexpr float kBodySize = 15.0f;
constexpr float kHeadingSize = 20.0f;
constexpr float kSmallSize = 12.0f;

// Glyphs every window has from the start: ASCII and Latin-1, the punctuation of the windows'
// own texts ("…", "·" is Latin-1) and the replacement character a missing glyph draws as.
constexpr char32_t kReplacement = 0xFFFD;
constexpr std::pair<char32_t, char32_t> kBaseRanges[] = {
    {0x20, 0x7E}, {0xA0, 0xFF}, {0x2026, 0x2026}, {kReplacement, kReplacement}};

FcPattern* font_pattern() {
  return FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans:style=Book"));
}

// A font file mapped read-only for the duration of one atlas build.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int error = 0;
    UniqueFd fd = open_regular(path, error);  // never waits on a FIFO at a font's path
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_size <= 0) return;
    void* data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE,
                        fd.get(), 0);
    if (data == MAP_FAILED) return;
    data_ = data;
    size_ = static_cast<std::size_t>(info.st_size);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  void* data() const { return data_; }
  int size() const { return static_cast<int>(std::min<std::size_t>(size_, INT32_MAX)); }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Consecutive code points as the toolkit's zero-terminated list of inclusive ranges.
std::vector<ImWchar> ranges_of(const std::vector<char32_t>& sorted) {
  std::vector<ImWchar> ranges;
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    ranges.push_back(static_cast<ImWchar>(sorted[i]));
    ranges.push_back(static_cast<ImWchar>(sorted[j]));
    i = j + 1;
  }
  ranges.push_back(0);
  return ranges;
}

int ceil_26_6(FT_Pos value) { return static_cast<int>((value + 63) >> 6); }

std::uint32_t rgba(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}

// How the toolkit's builder takes one outline font at one size.
ImFontConfig outline_config(int index, bool merge) {
  ImFontConfig config;
  config.FontNo = index;
  config.OversampleH = 1;  // FreeType hints per size; oversampling only costs atlas space
  config.OversampleV = 1;
  config.FontDataOwnedByAtlas = false;
  config.MergeMode = merge;
  return config;
}

// The heading only ever says "Singers".
std::vector<ImWchar> heading_ranges() {
  return {0x0020, 0x00FF, static_cast<ImWchar>(kReplacement), static_cast<ImWchar>(kReplacement),
          0};
}

// ---- Glyphs drawn with FreeType ---------------------------------------------------------------

bool request_pixel_size(FT_Face face, float pixels) {
  FT_Size_RequestRec request{FT_SIZE_REQUEST_TYPE_REAL_DIM, 0,
                             static_cast<FT_Long>(pixels * 64.0f), 0, 0};
  return FT_Request_Size(face, &request) == 0;
}

// The system font's ascent at `pixels` in whole pixels, 0 when unknown: the outline glyphs we
// draw sit on its baseline.
int ascent_at(FT_Face primary, float pixels) {
  if (primary == nullptr || !request_pixel_size(primary, pixels)) return 0;
  return ceil_26_6(primary->size->metrics.ascender);
}

// Renders `c` into the face's glyph slot, in colour where the font has it.
bool load_glyph(FT_Face face, char32_t c, float pixels) {
  if (FT_IS_SCALABLE(face)) {
    return request_pixel_size(face, pixels) &&
           FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_COLOR | FT_LOAD_TARGET_LIGHT) == 0;
  }
  // A bitmap font (colour emoji) has fixed sizes: take the first and scale it down.
  return face->num_fixed_sizes >= 1 && FT_Select_Size(face, 0) == 0 &&
         FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_COLOR) == 0;
}

// The mean of the source pixels [x0, x1) × [y0, y1) as straight-alpha RGBA (BGRA bitmaps are
// premultiplied; the toolkit blends straight alpha). Grey bitmaps are white, as text is.
std::uint32_t mean_pixel(const FT_Bitmap& bitmap, int x0, int x1, int y0, int y1) {
  std::uint32_t r = 0, g = 0, b = 0, a = 0, n = 0;
  for (int sy = y0; sy < y1; ++sy) {
    const unsigned char* row = bitmap.buffer + static_cast<std::ptrdiff_t>(sy) * bitmap.pitch;
    for (int sx = x0; sx < x1; ++sx, ++n) {
      if (bitmap.pixel_mode == FT_PIXEL_MODE_BGRA) {
        b += row[sx * 4], g += row[sx * 4 + 1], r += row[sx * 4 + 2], a += row[sx * 4 + 3];
      } else if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
        r += row[sx], g += row[sx], b += row[sx], a += row[sx];
      }
    }
  }
  const std::uint32_t alpha = a / n;
  const auto straight = [&](std::uint32_t sum) {
    return a == 0 ? 0u : std::min<std::uint32_t>(255, (sum * 255 + a / 2) / a);
  };
  return rgba(straight(r), straight(g), straight(b), alpha);
}

// `bitmap` resampled to `width` × `height` with a box filter: each pixel the mean of the source
// pixels it covers (one pixel when not scaled).
std::vector<std::uint32_t> box_filtered(const FT_Bitmap& bitmap, int width, int height) {
  const int source_w = static_cast<int>(bitmap.width);
  const int source_h = static_cast<int>(bitmap.rows);
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width * height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int x0 = x * source_w / width;
      const int x1 = std::max(x0 + 1, (x + 1) * source_w / width);
      const int y0 = y * source_h / height;
      const int y1 = std::max(y0 + 1, (y + 1) * source_h / height);
      pixels[static_cast<std::size_t>(y * width + x)] = mean_pixel(bitmap, x0, x1, y0, y1);
    }
  }
  return pixels;
}

// A glyph we draw ourselves, and where it sits on the line.
struct GlyphImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // straight-alpha RGBA, red in the lowest byte
  float advance = 0.0f;
  ImVec2 offset;
};

// `c` from `face` at `pixels`: an outline glyph at its size on the system font's baseline
// (`ascent` below the line's top), a bitmap strike fitted to the line height and centred on
// it. Nothing when the face cannot draw it.
std::optional<GlyphImage> draw_glyph(FT_Face face, char32_t c, float pixels, int ascent) {
  if (!load_glyph(face, c, pixels)) return std::nullopt;
  const FT_GlyphSlot slot = face->glyph;
  const int source_w = static_cast<int>(slot->bitmap.width);
  const int source_h = static_cast<int>(slot->bitmap.rows);
  if (source_w <= 0 || source_h <= 0) return std::nullopt;
  const bool outline = FT_IS_SCALABLE(face);
  const float fit = outline ? 1.0f : pixels / static_cast<float>(face->available_sizes[0].height);
  GlyphImage image;
  image.width = std::max(1, static_cast<int>(std::lround(static_cast<float>(source_w) * fit)));
  image.height = std::max(1, static_cast<int>(std::lround(static_cast<float>(source_h) * fit)));
  image.pixels = box_filtered(slot->bitmap, image.width, image.height);
  if (outline) {
    const float top = static_cast<float>(slot->bitmap_top);
    image.offset = ImVec2(static_cast<float>(slot->bitmap_left), static_cast<float>(ascent) - top);
    image.advance = static_cast<float>(slot->advance.x) / 64.0f;
  } else {
    image.offset = ImVec2(0.0f, std::round((pixels - static_cast<float>(image.height)) / 2.0f));
    image.advance = static_cast<float>(image.width) + 1.0f;
  }
  return image;
}

}  // namespace

// One font file fontconfig found, and the characters it was chosen for.
struct FontLibrary::Source {
  std::string path;
  int index = 0;
  // Colour or bitmap-only fonts (emoji) are drawn by our own glyph code: the toolkit's builder
  // only scales outlines.
  bool own_glyphs = false;
  std::vector<char32_t> chars;  // BMP characters the toolkit's builder takes from this font

  // Whether the toolkit's builder makes `c`'s glyph from this font (or we draw it).
  bool builder_draws(char32_t c) const { return !ToolkitText::needs_stand_in(c) && !own_glyphs; }
};

// FreeType for the glyphs the toolkit's builder cannot make: characters beyond 16 bits (under
// their stand-ins) and colour fonts.
struct FontLibrary::Face {
  FT_Library library = nullptr;
  std::map<std::pair<std::string, int>, FT_Face> faces;

  Face() {
    if (FT_Init_FreeType(&library) != 0) library = nullptr;
  }
  ~Face() {
    for (auto& [key, face] : faces) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
  FT_Face open(const std::string& path, int index) {
    if (library == nullptr) return nullptr;
    auto [it, fresh] = faces.try_emplace({path, index}, nullptr);
    if (fresh && FT_New_Face(library, path.c_str(), index, &it->second) != 0) it->second = nullptr;
    return it->second;
  }
};

struct FontLibrary::CustomGlyph {
  int rect = -1;  // the atlas's custom rectangle
  GlyphImage image;
};

FontLibrary::FontLibrary(ImFontAtlas& atlas) : atlas_(atlas), freetype_(std::make_unique<Face>()) {
  for (const auto& [first, last] : kBaseRanges) {
    for (char32_t c = first; c <= last; ++c) want(c);
  }
  if (FcInit() == FcFalse) return;
  FcPattern* pattern = font_pattern();
  if (pattern == nullptr) return;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  // Everything else in fontconfig's order of preference for this pattern, trimmed to the fonts
  // that add characters: the first that covers a character gives its glyph.
  fallbacks_ = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return;
  FcChar8* file = nullptr;
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
    auto primary = std::make_unique<Source>();
    primary->path = reinterpret_cast<const char*>(file);
    FcPatternGetInteger(match, FC_INDEX, 0, &primary->index);
    sources_.push_back(std::move(primary));
  }
  FcPatternDestroy(match);
}

FontLibrary::~FontLibrary() {
  if (fallbacks_ != nullptr) FcFontSetDestroy(static_cast<FcFontSet*>(fallbacks_));
}

void FontLibrary::want(std::string_view text) {
  want_characters(text);
  // Joined Arabic letters are characters of their own.
  if (visual_.apply(text, visual_text_)) want_characters(visual_text_);
}

void FontLibrary::want_characters(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (const auto c = next_code_point(text, at)) want(*c);
  }
}

void FontLibrary::want(char32_t c) {
  if (c <= 0xFFFF && !ToolkitText::needs_stand_in(c)) {
    if (bmp_wanted_[c]) return;
    bmp_wanted_[c] = true;
  } else {
    if (!text_.to_toolkit(c)) return;  // no stand-in left: it draws as the replacement mark
    if (wanted_.count(c) != 0) return;
  }
  wanted_.insert(c);
  stale_ = true;
}

bool FontLibrary::shown(std::string_view real, std::string& out) {
  want_characters(real);
  if (text_.to_toolkit(real, out)) return true;
  out.assign(real);
  return false;
}

void FontLibrary::shown_visual(std::string_view real, std::string& out) {
  if (visual_.apply(real, visual_text_)) {
    shown(visual_text_, out);
  } else {
    shown(real, out);
  }
}

const std::string* FontLibrary::reordered(std::string_view real) {
  if (!visual_.apply(real, visual_text_)) return nullptr;
  shown(visual_text_, reordered_);
  return &reordered_;
}

void FontLibrary::set_scale(float pixels_per_point) {
  if (!(pixels_per_point > 0.0f) || pixels_per_point == scale_) return;
  scale_ = pixels_per_point;
  stale_ = true;
}

FontLibrary::Source* FontLibrary::source_for(char32_t c) {
  if (const auto found = source_of_.find(c); found != source_of_.end()) return found->second;
  Source* chosen = nullptr;
  auto* fallbacks = static_cast<FcFontSet*>(fallbacks_);
  for (int i = 0; fallbacks != nullptr && i < fallbacks->nfont && chosen == nullptr; ++i) {
    FcPattern* font = fallbacks->fonts[i];
    FcCharSet* charset = nullptr;
    FcChar8* file = nullptr;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch ||
        FcCharSetHasChar(charset, c) == FcFalse ||
        FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) {
      continue;
    }
    int index = 0;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    const std::string path = reinterpret_cast<const char*>(file);
    for (const auto& source : sources_) {
      if (source->path == path && source->index == index) chosen = source.get();
    }
    if (chosen == nullptr) {
      FcBool scalable = FcTrue;
      FcBool colour = FcFalse;
      FcPatternGetBool(font, FC_SCALABLE, 0, &scalable);
      FcPatternGetBool(font, FC_COLOR, 0, &colour);
      auto source = std::make_unique<Source>();
      source->path = path;
      source->index = index;
      source->own_glyphs = colour == FcTrue || scalable == FcFalse;
      chosen = source.get();
      sources_.push_back(std::move(source));
    }
  }
  source_of_.emplace(c, chosen);
  return chosen;
}

// The system font first: the builder keeps the first glyph it finds for a character.
FontLibrary::Source* FontLibrary::glyph_source(char32_t c) {
  FT_Face primary = freetype_->open(sources_[0]->path, sources_[0]->index);
  if (primary != nullptr && FT_Get_Char_Index(primary, c) != 0) return sources_[0].get();
  return source_for(c);
}

void FontLibrary::build() {
  atlas_.Clear();
  ranges_.clear();
  custom_.clear();
  fonts_ = FontSet{};
  stale_ = false;
  if (!sources_.empty()) {
    for (auto& source : sources_) source->chars.clear();
    for (char32_t c : wanted_) {
      Source* source = glyph_source(c);
      if (source == nullptr) continue;  // no font has it: the replacement mark
      if (source->builder_draws(c)) source->chars.push_back(c);
    }
    atlas_.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas_.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    add_size(fonts_.body, kBodySize, false);
    add_size(fonts_.heading, kHeadingSize, true);
    add_size(fonts_.small, kSmallSize, false);
    add_size(fonts_.overlay_name, kNameFontSize, false);
    if (fonts_.body != nullptr && fonts_.heading != nullptr && fonts_.small != nullptr &&
        fonts_.overlay_name != nullptr && atlas_.Build()) {
      render_custom_glyphs();
      // The font files are needed only while building.
      atlas_.ClearInputData();
      ranges_.clear();
      mapped_.clear();
      for (ImFont* font : atlas_.Fonts) font->Scale = 1.0f / scale_;
      return;
    }
  }
  mapped_.clear();
  // No system font: the toolkit's own, enough for the windows' texts.
  atlas_.Clear();
  atlas_.FontBuilderIO = nullptr;
  ImFontConfig config;
  config.SizePixels = 13.0f * scale_;
  ImFont* fallback = atlas_.AddFontDefault(&config);
  atlas_.Build();
  fallback->Scale = 1.0f / scale_;
  fonts_ = FontSet{fallback, fallback, fallback, fallback};
}

// One size of the font: the outline fonts, then the glyphs the builder cannot make. The
// heading has the system font alone.
void FontLibrary::add_size(ImFont*& slot, float points, bool heading) {
  const float pixels = std::round(points * scale_);
  if (!add_outline_fonts(slot, pixels, heading) || heading) return;
  add_own_glyphs(slot, pixels);
}

// The system font, and every other font the builder takes characters from merged into it.
// False when one could not be added; `slot` is then null if the system font was the one.
bool FontLibrary::add_outline_fonts(ImFont*& slot, float pixels, bool heading) {
  bool first = true;
  for (const auto& source : sources_) {
    if (source->own_glyphs || (!first && (heading || source->chars.empty()))) continue;
    // The builder reads the file from memory the atlas does not own; a mapping costs no copy.
    auto file = std::make_shared<MappedFile>(source->path);
    if (file->data() == nullptr) {
      if (first) return false;
      continue;
    }
    ranges_.push_back(first && heading ? heading_ranges() : ranges_of(source->chars));
    const ImFontConfig config = outline_config(source->index, !first);
    ImFont* font = atlas_.AddFontFromMemoryTTF(file->data(), file->size(), pixels, &config,
                                               ranges_.back().data());
    mapped_.push_back(std::move(file));
    if (first) slot = font;
    first = false;
    if (font == nullptr) return false;
  }
  return slot != nullptr;
}

// Characters beyond 16 bits (under their stand-ins) and those of colour or bitmap fonts: drawn
// here and reserved in the atlas as custom glyphs of `font`, copied in once it is built.
void FontLibrary::add_own_glyphs(ImFont* font, float pixels) {
  const int ascent = ascent_at(freetype_->open(sources_[0]->path, sources_[0]->index), pixels);
  for (char32_t c : wanted_) {
    const Source* source = glyph_source(c);
    if (source == nullptr || source->builder_draws(c)) continue;
    const auto id = text_.to_toolkit(c);
    FT_Face face = freetype_->open(source->path, source->index);
    if (!id || face == nullptr) continue;
    std::optional<GlyphImage> image = draw_glyph(face, c, pixels, ascent);
    if (!image) continue;
    const int rect = atlas_.AddCustomRectFontGlyph(font, static_cast<ImWchar>(*id), image->width,
                                                   image->height, image->advance, image->offset);
    custom_.push_back(CustomGlyph{rect, std::move(*image)});
  }
}

void FontLibrary::render_custom_glyphs() {
  if (custom_.empty()) return;
  unsigned char* texture = nullptr;
  int width = 0;
  int height = 0;
  atlas_.GetTexDataAsRGBA32(&texture, &width, &height);
  auto* pixels = reinterpret_cast<std::uint32_t*>(texture);
  for (const CustomGlyph& glyph : custom_) {
    const ImFontAtlasCustomRect* rect = atlas_.GetCustomRectByIndex(glyph.rect);
    if (!rect->IsPacked()) continue;
    const GlyphImage& image = glyph.image;
    for (int y = 0; y < image.height; ++y) {
      std::copy_n(image.pixels.data() + static_cast<std::ptrdiff_t>(y) * image.width, image.width,
                  pixels + static_cast<std::ptrdiff_t>(rect->Y + y) * width + rect->X);
    }
  }
  atlas_.TexPixelsUseColors = true;
  custom_.clear();
}

}  // namespace corvella::ui
