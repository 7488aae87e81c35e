// The windows' fonts: the proportional system font at the sizes the windows use, and for every
// character it lacks a font the system has that covers it (found through fontconfig). Glyphs
// are made only for the characters actually shown, and the atlas is rebuilt between frames
// when a new one turns up. Rasterised for the window's scale (pixels per point).
//
// DejaVu Sans leads, whatever the desktop's own sans-serif is: the package depends on it, so
// every system has it; it covers Latin, Greek, Cyrillic and the punctuation of the windows' own
// texts; and the windows' layout (the widths of labels, buttons and the overlay's names) is made
// for its metrics. Since the builder keeps the first glyph it finds for a character, the
// leading font decides how every character it has looks; the others only fill its gaps.
//
// Threads: none of its own, and no locking. One thread at a time uses a library: the one that
// draws the windows (the main thread) makes, uses and destroys it, and the singer overlay
// shares the main window's on that thread; only an atlas rebuild (build()) may run on a thread
// of its own, while the main thread touches neither the library nor the toolkit and only reads
// the window's events (refresh_fonts in gui_support.cpp).
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "ui/toolkit_text.h"

namespace corvella::ui {

struct FontSet {
  ImFont* body = nullptr;
  ImFont* heading = nullptr;
  ImFont* small = nullptr;
  ImFont* overlay_name = nullptr;
};

class FontLibrary {
 public:
  explicit FontLibrary(ImFontAtlas& atlas);
  ~FontLibrary();
  FontLibrary(const FontLibrary&) = delete;
  FontLibrary& operator=(const FontLibrary&) = delete;

  // Notes the characters of a real (UTF-8) text or one character: the next build has glyphs
  // for them. Cheap for characters already known.
  void want(std::string_view text);
  void want(char32_t c);

  // `real` as the toolkit can draw it (stand-ins for characters beyond 16 bits), its characters
  // noted. False, with `out` holding `real` unchanged, when it cannot be converted (malformed
  // UTF-8, stand-ins used up): it must then not be edited.
  bool shown(std::string_view real, std::string& out);
  // The same for a text that is only looked at: right-to-left text in its visual order.
  void shown_visual(std::string_view real, std::string& out);
  // The visual form of right-to-left `real`, in the toolkit's form and valid until the next
  // call; null for text that reads left to right as it is.
  const std::string* reordered(std::string_view real);
  ToolkitText& toolkit_text() { return text_; }

  void set_scale(float pixels_per_point);
  float scale() const { return scale_; }

  // True when a character without a glyph was noted or the scale changed since the last build.
  bool stale() const { return stale_; }
  // Rebuilds the atlas for all characters noted so far. Outside any frame; the font pointers
  // change, and the caller uploads the texture again.
  void build();
  const FontSet& fonts() const { return fonts_; }

 private:
  struct Face;
  struct Source;
  struct CustomGlyph;

  Source* source_for(char32_t c);
  Source* glyph_source(char32_t c);
  void want_characters(std::string_view text);
  void add_size(ImFont*& slot, float points, bool heading);
  bool add_outline_fonts(ImFont*& slot, float pixels, bool heading);
  void add_own_glyphs(ImFont* font, float pixels);
  void render_custom_glyphs();

  ImFontAtlas& atlas_;
  ToolkitText text_;
  VisualOrder visual_;
  std::string visual_text_;
  std::string reordered_;
  std::vector<bool> bmp_wanted_ = std::vector<bool>(0x10000, false);
  std::set<char32_t> wanted_;                    // every noted character, real code points
  std::map<char32_t, Source*> source_of_;       // the font found for each noted character
  std::vector<std::unique_ptr<Source>> sources_;  // [0] is the proportional system font
  void* fallbacks_ = nullptr;                     // fontconfig's sorted fallback list
  std::unique_ptr<Face> freetype_;
  std::vector<std::vector<ImWchar>> ranges_;      // alive while the atlas refers to them
  std::vector<std::shared_ptr<void>> mapped_;  // font files mapped during a build
  std::vector<CustomGlyph> custom_;
  FontSet fonts_;
  float scale_ = 1.0f;
  bool stale_ = true;
};

}  // namespace corvella::ui
