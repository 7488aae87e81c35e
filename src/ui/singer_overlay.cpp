#include "singer_overlay.h"

#include <GL/gl.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "x11_overlay.h"

namespace corvella::ui {

namespace {

// Re-reading the monitor layout costs X round trips; once a second follows a change quickly
// enough.
constexpr int kMonitorRefreshFrames = 30;

struct IntRect {
  int x, y, w, h;
};

IntRect to_pixels(const Rect& rect) {
  return {static_cast<int>(std::lround(rect.x)), static_cast<int>(std::lround(rect.y)),
          static_cast<int>(std::lround(rect.w)), static_cast<int>(std::lround(rect.h))};
}

// The row background is a rounded rectangle. Its straight parts (all but the four 16 × 16
// corner squares) are filled with scissored clears to the premultiplied colour, which is
// exactly what blending it over the transparent clear gives; only the corners go through the
// renderer. Software GL spends most of an overlay frame blending this area otherwise.
struct PixelBox {
  float x0, y0, x1, y1;
};
constexpr PixelBox kRowStraightParts[] = {
    {kRowRounding, 0.0f, kRowWidth - kRowRounding, kRowHeight},
    {0.0f, kRowRounding, kRowRounding, kRowHeight - kRowRounding},
    {kRowWidth - kRowRounding, kRowRounding, kRowWidth, kRowHeight - kRowRounding},
};

void clear_row_background(float fade, float row_top, int framebuffer_height, float scale) {
  const Rgba8 colour = row_background(fade);
  if (colour.a == 0) return;
  glClearColor(colour.r / 255.0f, colour.g / 255.0f, colour.b / 255.0f, colour.a / 255.0f);
  const auto pixels = [scale](float points) { return static_cast<int>(std::lround(points * scale)); };
  for (const PixelBox& part : kRowStraightParts) {
    // GL counts scissor rows from the bottom of the framebuffer.
    const int bottom = framebuffer_height - pixels(row_top + part.y1);
    glScissor(pixels(part.x0), bottom, pixels(part.x1) - pixels(part.x0),
              pixels(row_top + part.y1) - pixels(row_top + part.y0));
    glClear(GL_COLOR_BUFFER_BIT);
  }
}

void draw_row_corners(ImDrawList* draw, float fade, float y) {
  const ImU32 colour = to_imgui(unpremultiply(row_background(fade)));
  if ((colour & IM_COL32_A_MASK) == 0) return;
  const float r = kRowRounding;
  const float right = kRowWidth;
  const float bottom = y + kRowHeight;
  struct Corner {
    ImVec2 clip_min, clip_max, rect_min, rect_max;
    ImDrawFlags flag;
  };
  // Each shape is one point larger than its corner square so that its rounding stays the full
  // 16 points (ImGui limits a one-corner rounding to the side length minus one); the clip
  // keeps only the square.
  const Corner corners[] = {
      {{0, y}, {r, y + r}, {0, y}, {r + 1, y + r + 1}, ImDrawFlags_RoundCornersTopLeft},
      {{right - r, y}, {right, y + r}, {right - r - 1, y}, {right, y + r + 1},
       ImDrawFlags_RoundCornersTopRight},
      {{0, bottom - r}, {r, bottom}, {0, bottom - r - 1}, {r + 1, bottom},
       ImDrawFlags_RoundCornersBottomLeft},
      {{right - r, bottom - r}, {right, bottom}, {right - r - 1, bottom - r - 1}, {right, bottom},
       ImDrawFlags_RoundCornersBottomRight},
  };
  for (const Corner& c : corners) {
    draw->PushClipRect(c.clip_min, c.clip_max);
    draw->AddRectFilled(c.rect_min, c.rect_max, colour, r, c.flag);
    draw->PopClipRect();
  }
}

// The bars one rectangle each, for waveforms whose bars have rounded corners.
void draw_bars(ImDrawList* draw, const SingerView& view, float fade, float y) {
  const std::size_t n = view.waveform.size();
  for (std::size_t j = 0; j < n; ++j) {
    const Bar bar = waveform_bar(j, n, view.waveform[j], fade);
    const ImU32 colour = to_imgui(unpremultiply(bar.colour));
    if ((colour & IM_COL32_A_MASK) == 0) continue;
    draw->AddRectFilled(ImVec2(bar.x0, y + bar.y0), ImVec2(bar.x1, y + bar.y1), colour,
                        bar.rounding);
  }
}

}  // namespace

SingerOverlay::SingerOverlay(GLFWwindow* main_window, ImFontAtlas& atlas, FontLibrary& fonts)
    : main_window_(main_window), atlas_(atlas), fonts_(fonts) {
  entries_.reserve(kSlotCount);
}

void SingerOverlay::draw_name(ImDrawList* draw, const SingerView& view, float fade, float y) {
  fonts_.shown_visual(overlay_name(view.name), name_);
  if (name_.empty()) return;
  ImFont* font = fonts_.fonts().overlay_name;
  const char* begin = name_.c_str();
  const char* end = begin + name_.size();
  const ImVec2 size = font->CalcTextSizeA(kNameFontSize, 1e9f, 0.0f, begin, end);
  draw->AddText(font, kNameFontSize, ImVec2(kNameLeft, y + kWaveMidY - size.y / 2.0f),
                to_imgui(unpremultiply(name_colour(fade))), begin, end);
}

SingerOverlay::~SingerOverlay() {
  if (!window_) return;
  // GL objects go with the overlay's GL context current, the renderer back end's included.
  const KeepCurrentContexts keep;
  glfwMakeContextCurrent(window_.get());
  glDeleteTextures(1, &wave_texture_);
  context_.reset();
}

bool SingerOverlay::create_window() {
  if (window_) return true;
  if (creation_failed_) return false;
  const KeepCurrentContexts keep;
  const IntRect start = to_pixels(overlay_rect(1, monitor_area(), scale_));
  window_ = open_gl_window(start.w, start.h, "Corvella singers",
                           {{GLFW_VISIBLE, GLFW_FALSE},
                            {GLFW_DECORATED, GLFW_FALSE},
                            {GLFW_RESIZABLE, GLFW_FALSE},
                            {GLFW_FLOATING, GLFW_TRUE},
                            {GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE},
                            {GLFW_FOCUS_ON_SHOW, GLFW_FALSE},
                            {GLFW_FOCUSED, GLFW_FALSE}},
                           main_window_);
  if (!window_) {
    creation_failed_ = true;
    return false;
  }
  x11::make_click_through(window_.get());

  context_ = std::make_unique<ImGuiContextHandle>(&atlas_);
  context_->gl_window = window_.get();
  ImGui_ImplOpenGL3_Init(kGlslVersion);
  context_->opengl_backend = true;
  // Both contexts draw with the one font texture the main window uploaded (the GL contexts
  // share objects). The renderer would otherwise upload a second copy and point the shared
  // atlas at it, and deleting either copy would blank the other window's text.
  const ImTextureID shared_texture = atlas_.TexID;
  ImGui_ImplOpenGL3_CreateDeviceObjects();
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  atlas_.SetTexID(shared_texture);
  create_wave_texture();
  return true;
}

// One texture holds the waveform images of all rows, one below the other, drawn 1:1 onto the
// screen's pixels. A single upload per frame: software GL finishes all drawing that uses a
// texture before it changes it, so one upload per row would stall once per row.
void SingerOverlay::create_wave_texture() {
  glGenTextures(1, &wave_texture_);
  glBindTexture(GL_TEXTURE_2D, wave_texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWaveImageWidth,
               static_cast<GLsizei>(kWaveImageHeight * kSlotCount), 0, GL_RGBA, GL_UNSIGNED_BYTE,
               nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
}

// The waveform of row `index`: as its part of the shared image when its bars are plain
// rectangles (150 one-point bars are 300 tiny triangles otherwise, each costly for software
// GL), else as shapes. Returns whether the image part was written.
bool SingerOverlay::draw_waveform(ImDrawList* draw, std::size_t index, const SingerView& view,
                                  float fade, float y) {
  // The image is made pixel for pixel; on a scaled screen the bars are drawn as shapes.
  if (index >= kSlotCount || scale_ != 1.0f ||
      !rasterise_waveform(view.waveform, fade, (*wave_images_)[index])) {
    draw_bars(draw, view, fade, y);
    return false;
  }
  const float top = y + kWaveMidY - static_cast<float>(kWaveImageHeight) / 2.0f;
  const float v0 = static_cast<float>(index) / static_cast<float>(kSlotCount);
  const float v1 = static_cast<float>(index + 1) / static_cast<float>(kSlotCount);
  draw->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(wave_texture_)),
                 ImVec2(kWaveLeft, top),
                 ImVec2(kWaveLeft + static_cast<float>(kWaveImageWidth),
                        top + static_cast<float>(kWaveImageHeight)),
                 ImVec2(0.0f, v0), ImVec2(1.0f, v1));
  return true;
}

void SingerOverlay::upload_wave_images(std::size_t rows) {
  glBindTexture(GL_TEXTURE_2D, wave_texture_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kWaveImageWidth,
                  static_cast<GLsizei>(kWaveImageHeight * rows), GL_RGBA, GL_UNSIGNED_BYTE,
                  wave_images_->data());
  glBindTexture(GL_TEXTURE_2D, 0);
}

std::optional<MonitorArea> SingerOverlay::monitor_area() {
  if (monitor_age_ > 0 && monitor_age_ < kMonitorRefreshFrames) {
    ++monitor_age_;
    return monitor_;
  }
  monitor_age_ = 1;
  monitor_.reset();

  int count = 0;
  GLFWmonitor** monitors = glfwGetMonitors(&count);
  int wx = 0, wy = 0, ww = 0, wh = 0;
  glfwGetWindowPos(main_window_, &wx, &wy);
  glfwGetWindowSize(main_window_, &ww, &wh);
  const int cx = wx + ww / 2;
  const int cy = wy + wh / 2;
  GLFWmonitor* chosen = glfwGetPrimaryMonitor();
  for (int i = 0; i < count; ++i) {
    int mx = 0, my = 0;
    glfwGetMonitorPos(monitors[i], &mx, &my);
    const GLFWvidmode* mode = glfwGetVideoMode(monitors[i]);
    if (mode != nullptr && cx >= mx && cx < mx + mode->width && cy >= my &&
        cy < my + mode->height) {
      chosen = monitors[i];
      break;
    }
  }
  if (chosen == nullptr) return monitor_;
  const GLFWvidmode* mode = glfwGetVideoMode(chosen);
  if (mode == nullptr || mode->width <= 0) return monitor_;
  int mx = 0, my = 0;
  glfwGetMonitorPos(chosen, &mx, &my);
  monitor_ = MonitorArea{static_cast<float>(mx), static_cast<float>(my),
                         static_cast<float>(mode->width)};
  return monitor_;
}

void SingerOverlay::place(const Rect& rect) {
  const IntRect want = to_pixels(rect);
  int x = 0, y = 0, w = 0, h = 0;
  glfwGetWindowSize(window_.get(), &w, &h);
  if (w != want.w || h != want.h) glfwSetWindowSize(window_.get(), want.w, want.h);
  if (visible_) glfwGetWindowPos(window_.get(), &x, &y);
  // An unmapped window reports no useful position, so it is always moved before a show.
  if (!visible_ || x != want.x || y != want.y) glfwSetWindowPos(window_.get(), want.x, want.y);
}

void SingerOverlay::show() {
  if (!visible_) {
    x11::request_overlay_state(window_.get());
    glfwShowWindow(window_.get());
    visible_ = true;
  }
  x11::pass_clicks_through_frame(window_.get());
}

void SingerOverlay::hide() {
  if (!visible_) return;
  glfwHideWindow(window_.get());
  visible_ = false;
}

void SingerOverlay::step(const SingerViews& views, double now_s, double dt,
                         float units_per_point) {
  entries_.clear();
  for (const auto& [phone_id, view] : views) {
    const bool singing = now_s - view.last_active < kSingingHoldS;
    const float fade = fades_.animate(phone_id, singing, dt);
    if (fade > 0.0f) entries_.push_back({&view, fade});
  }
  if (entries_.empty()) {
    hide();
    return;
  }
  sort_by_name(entries_, [](const Entry& e) -> const std::string& { return e.view->name; });

  scale_ = units_per_point;
  const Rect rect = overlay_rect(entries_.size(), monitor_area(), scale_);
  if (!create_window()) return;
  place(rect);
  show();
  draw(rect);
}

void SingerOverlay::draw(const Rect& rect) {
  const KeepCurrentContexts keep;
  glfwMakeContextCurrent(window_.get());
  context_->make_current();

  // Drawn in points, each point `scale_` pixels of the overlay window.
  begin_frame(ImVec2(rect.w, rect.h), 1.0f / 30.0f, scale_);
  ImDrawList* draw = ImGui::GetBackgroundDrawList();
  bool images = false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const float y = kRowPitch * static_cast<float>(i);
    const SingerView& view = *entries_[i].view;
    const float fade = entries_[i].fade;
    draw_row_corners(draw, fade, y);
    draw_name(draw, view, fade, y);
    images |= draw_waveform(draw, i, view, fade, y);
  }
  if (images) upload_wave_images(std::min(entries_.size(), kSlotCount));
  ImGui::Render();

  const IntRect pixels = to_pixels(rect);
  clear_frame({pixels.w, pixels.h}, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
  glEnable(GL_SCISSOR_TEST);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    clear_row_background(entries_[i].fade, kRowPitch * static_cast<float>(i), pixels.h, scale_);
  }
  glDisable(GL_SCISSOR_TEST);
  show_frame(window_.get());
}

}  // namespace corvella::ui
