// The always-on-top, click-through window at the top right of the screen with one row per
// singer: name and scrolling waveform.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui_support.h"
#include "singer/slots.h"
#include "ui/singer_list.h"

namespace corvella::ui {

class SingerOverlay {
 public:
  // `main_window` lends its GL context for sharing and its monitor for placement; the atlas is
  // the main window's, already built and uploaded.
  SingerOverlay(GLFWwindow* main_window, ImFontAtlas& atlas, FontLibrary& fonts);
  ~SingerOverlay();
  SingerOverlay(const SingerOverlay&) = delete;
  SingerOverlay& operator=(const SingerOverlay&) = delete;

  // One frame of the overlay: fades, rows, placement, drawing. Leaves the main window's GL and
  // ImGui contexts current.
  // `units_per_point` is the main window's (the overlay lives on the same screen).
  void step(const SingerViews& views, double now_s, double dt, float units_per_point);
  // Keeps the window closed in this frame (setting off). Fades still hold their state.
  void hide();

  bool visible() const { return visible_; }

 private:
  struct Entry {
    const SingerView* view;
    float fade;
  };

  bool create_window();
  void create_wave_texture();
  bool draw_waveform(ImDrawList* draw, std::size_t index, const SingerView& view, float fade,
                     float y);
  void upload_wave_images(std::size_t rows);
  std::optional<MonitorArea> monitor_area();
  void place(const Rect& rect);
  void show();
  void draw(const Rect& rect);
  void draw_name(ImDrawList* draw, const SingerView& view, float fade, float y);

  GLFWwindow* main_window_;
  ImFontAtlas& atlas_;
  FontLibrary& fonts_;
  std::string name_;     // the shown name of a row, reused
  float scale_ = 1.0f;   // window-system units per point
  FadeStore fades_;
  std::vector<Entry> entries_;

  WindowHandle window_;
  std::unique_ptr<ImGuiContextHandle> context_;
  bool creation_failed_ = false;
  bool visible_ = false;
  int monitor_age_ = 0;
  std::optional<MonitorArea> monitor_;
  unsigned int wave_texture_ = 0;  // GL texture name: the rows' waveform images, stacked
  std::unique_ptr<std::array<WaveImage, kSlotCount>> wave_images_ =
      std::make_unique<std::array<WaveImage, kSlotCount>>();
};

}  // namespace corvella::ui
