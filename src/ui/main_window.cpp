#include <GL/gl.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/program_clock.h"
#include "gui_support.h"
#include "phone_panel.h"
#include "settings/settings_store.h"
#include "singer/slots.h"
#include "singer_overlay.h"
#include "ui/singer_list.h"
#include "ui/windows.h"

namespace corvella {

namespace {

using namespace ui;

constexpr int kWidth = 460;
constexpr int kHeight = 600;
constexpr int kMinWidth = 420;
constexpr int kMinHeight = 300;
// The repaint interval that keeps meters, waveforms and statistics moving at about 30 fps.
constexpr double kRepaintS = 0.033;

constexpr const char* kOverlayKey = "overlay";
constexpr const char* kOverlayLabel = "Show singer waveforms at the top right of the screen";
constexpr const char* kWaitingText = "Waiting for a phone\u2026 open Corvella on it.";
constexpr const char* kFindHint =
    "Phones find it by themselves. If one doesn't, type the address above in the phone app.";
constexpr const char* kCloseHint = "Settings are saved per phone. Close this window to stop.";
constexpr const char* kJoinHint =
    "No app? Scan this code with the phone's camera, open the page and tap Sing.";
constexpr float kQrModulePoints = 4.0f;
constexpr int kQrQuietModules = 4;
constexpr Rgba8 kWaitingOrange{255, 159, 10, 255};

// The overlay is on unless the stored value is exactly the boolean false.
bool overlay_enabled(SettingsStore& store) {
  std::lock_guard lock(store.mutex());
  const auto value = store.get(kOverlayKey);
  return !(value && value->is_boolean() && !value->get<bool>());
}

WindowHandle open_main_window() {
  glfwDefaultWindowHints();
  request_gl_context();
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
  WindowHandle window(glfwCreateWindow(kWidth, kHeight, "Corvella", nullptr, nullptr));
  glfwDefaultWindowHints();
  if (!window) return window;
  glfwSetWindowSizeLimits(window.get(), kMinWidth, kMinHeight, GLFW_DONT_CARE, GLFW_DONT_CARE);
  set_window_icon(window.get());
  glfwMakeContextCurrent(window.get());
  // Frames are paced by the repaint timer, not by the display's refresh.
  glfwSwapInterval(0);
  return window;
}

class MainWindow {
 public:
  MainWindow(GLFWwindow* window, MainWindowStart start, const FontSet& fonts, ImFontAtlas& atlas)
      : window_(window),
        start_(std::move(start)),
        fonts_(fonts),
        store_(SettingsStore::instance()),
        overlay_(window, atlas, fonts.overlay_name),
        last_frame_time_(std::max(0.0, program_clock::now_s())) {
    listed_.reserve(kSlotCount);
  }

  void frame();

 private:
  void refresh_singers(double now, double dt);
  void draw_panel();
  void draw_overlay_checkbox();
  void draw_footer();
  void draw_join();
  void present();

  GLFWwindow* window_;
  MainWindowStart start_;
  const FontSet& fonts_;
  SettingsStore& store_;
  SingerOverlay overlay_;
  SingerViews views_;
  double last_frame_time_;
  std::vector<std::uint64_t> listed_ids_;
  std::vector<ListedPhone> listed_;
  std::string text_;  // reused for every formatted line of a frame
  std::string computer_name_;  // copied from start_.computer_name when it changes
  std::uint64_t computer_name_version_ = 0;
};

void MainWindow::frame() {
  const double now = std::max(0.0, program_clock::now_s());
  const double dt = now - last_frame_time_;
  last_frame_time_ = now;
  refresh_singers(now, dt);

  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  draw_panel();
  ImGui::Render();
  // A minimised window shows nothing; the overlay may well be all the user looks at then.
  if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_FALSE) present();

  if (overlay_enabled(store_)) {
    overlay_.step(views_, now, dt);
  } else {
    overlay_.hide();
  }

  std::lock_guard lock(store_.mutex());
  store_.save(false);
}

void MainWindow::refresh_singers(double now, double dt) {
  SlotTable& slots = *start_.slots;
  listed_ids_ = update_singer_list(slots, views_, dt, now, program_clock::now_ms(), store_);
  std::erase_if(views_, [&](const auto& entry) {
    return std::find(listed_ids_.begin(), listed_ids_.end(), entry.first) == listed_ids_.end();
  });
  // The remaining views are exactly the phones just listed.
  std::array<std::uint64_t, kSlotCount> slot_phones{};
  for (std::size_t i = 0; i < kSlotCount; ++i) {
    slot_phones[i] = slots[i].phone_id.load(std::memory_order_relaxed);
  }
  listed_phones(listed_ids_, slot_phones, listed_);
}

void MainWindow::draw_panel() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  constexpr ImGuiWindowFlags kPanelFlags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground;
  ImGui::Begin("Corvella", nullptr, kPanelFlags);

  ImGui::PushFont(fonts_.heading);
  ImGui::TextUnformatted("Singers");
  ImGui::PopFont();
  vertical_space(6.0f);

  if (listed_.empty()) {
    const float row_top = ImGui::GetCursorPosY();
    const float row_height = ImGui::GetTextLineHeight();
    centre_in_row(row_top, row_height, 10.0f);
    status_dot(kWaitingOrange);
    ImGui::SameLine();
    ImGui::SetCursorPosY(row_top);
    ImGui::PushStyleColor(ImGuiCol_Text, weak_text_colour());
    ImGui::TextUnformatted(kWaitingText);
    ImGui::PopStyleColor();
  } else {
    for (const auto& [slot_index, phone_id] : listed_) {
      auto view = views_.find(phone_id);
      if (view == views_.end()) continue;
      phone_block(store_, (*start_.slots)[slot_index], phone_id, view->second, fonts_, text_);
    }
  }

  draw_overlay_checkbox();
  vertical_space(6.0f);
  draw_footer();
  draw_join();
  ImGui::End();
}

void MainWindow::draw_overlay_checkbox() {
  bool on = overlay_enabled(store_);
  if (ImGui::Checkbox(kOverlayLabel, &on)) {
    std::lock_guard lock(store_.mutex());
    store_.set(kOverlayKey, on);
  }
}

void MainWindow::draw_footer() {
  ImGui::PushFont(fonts_.small);
  ImGui::PushTextWrapPos(0.0f);
  if (start_.computer_name) start_.computer_name->refresh(computer_name_, computer_name_version_);
  address_line(text_, computer_name_, start_.local_address_text);
  ImGui::TextUnformatted(text_.c_str());
  ImGui::TextUnformatted(kFindHint);
  ImGui::TextUnformatted(start_.output_description.c_str());
  ImGui::TextUnformatted(kCloseHint);
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
}

// How a guest without the app joins: one line of help, the page's address and its QR code,
// dark modules on a white square with the quiet zone scanners need.
void MainWindow::draw_join() {
  if (start_.web_address.empty()) return;
  vertical_space(6.0f);
  ImGui::PushFont(fonts_.small);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(kJoinHint);
  ImGui::TextUnformatted(start_.web_address.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  if (!start_.web_qr) return;
  const QrCode& code = *start_.web_qr;
  vertical_space(4.0f);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float side = static_cast<float>(code.size + 2 * kQrQuietModules) * kQrModulePoints;
  ImGui::Dummy(ImVec2(side, side));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(origin, ImVec2(origin.x + side, origin.y + side), IM_COL32_WHITE);
  const float inset = static_cast<float>(kQrQuietModules) * kQrModulePoints;
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size; ++x) {
      if (!code.is_dark(x, y)) continue;
      const ImVec2 top_left(origin.x + inset + static_cast<float>(x) * kQrModulePoints,
                            origin.y + inset + static_cast<float>(y) * kQrModulePoints);
      draw->AddRectFilled(top_left,
                          ImVec2(top_left.x + kQrModulePoints, top_left.y + kQrModulePoints),
                          IM_COL32_BLACK);
    }
  }
}

void MainWindow::present() {
  int width = 0;
  int height = 0;
  glfwGetFramebufferSize(window_, &width, &height);
  glViewport(0, 0, width, height);
  // The panel covers the whole window with its opaque background. Clearing straight to that
  // colour gives the same pixels as a transparent clear with the background painted over it,
  // without blending a window-sized quad every frame (the dearest step under software GL).
  const ImVec4 panel = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  glClearColor(panel.x, panel.y, panel.z, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window_);
}

// Waits for input or the next due repaint, whichever comes first.
void wait_for_frame(double due) {
  const double wait = due - glfwGetTime();
  if (wait > 0.0) {
    glfwWaitEventsTimeout(wait);
  } else {
    glfwPollEvents();
  }
}

}  // namespace

std::optional<std::string> run_main_window(MainWindowStart start) {
  GlfwLibrary glfw;
  if (!glfw.ok()) return glfw_error_text("cannot initialise the windowing system");
  WindowHandle window = open_main_window();
  if (!window) return glfw_error_text("cannot create the window");

  // Declared before the contexts that share it, so it is destroyed after them.
  ImFontAtlas atlas;
  const FontSet fonts = load_fonts(atlas);
  ImGuiContextHandle context(&atlas);
  if (!start_window_gui(context, window.get(), fonts.body)) {
    return std::string("cannot start the renderer");
  }

  {
    MainWindow main_window(window.get(), std::move(start), fonts, atlas);
    double due = glfwGetTime();
    while (!glfwWindowShouldClose(window.get())) {
      // GLFW's input callbacks write into whichever ImGui context is current.
      context.make_current();
      wait_for_frame(due);
      if (glfwWindowShouldClose(window.get())) break;
      // The repaint is requested at the start of the frame, so drawing time counts toward it.
      due = glfwGetTime() + kRepaintS;
      main_window.frame();
    }
  }
  context.make_current();
  return std::nullopt;
}

}  // namespace corvella
