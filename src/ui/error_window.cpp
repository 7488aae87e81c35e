#include <algorithm>

#include "gui_support.h"
#include "ui/windows.h"

namespace corvella {

namespace {

using namespace ui;

constexpr int kWidth = 420;
constexpr int kHeight = 140;
constexpr float kSpace = 12.0f;
// ImGui's customary clear colour: the panel covers it, but it is what a resize flashes.
const ImVec4 kClear(0.45f, 0.55f, 0.60f, 1.0f);

// One frame of the message panel; true when Quit was clicked.
bool draw_error_panel(const std::string& message) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::Begin("Corvella", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_NoSavedSettings);
  vertical_space(kSpace);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(message.c_str());
  ImGui::PopTextWrapPos();
  vertical_space(kSpace);
  const bool quit = ImGui::Button("Quit");
  ImGui::End();
  return quit;
}

}  // namespace

bool show_error_window(const std::string& message) {
  GlfwLibrary glfw;
  if (!glfw.ok()) return false;
  // Points, not pixels, on a HiDPI monitor.
  WindowHandle window =
      open_gl_window(kWidth, kHeight, "Corvella", {{GLFW_SCALE_TO_MONITOR, GLFW_TRUE}});
  if (!window) return false;
  WindowToolkit toolkit(window.get(), {message});
  if (!toolkit.started()) return false;
  WindowEvents& input = toolkit.events();
  std::string shown_message;
  toolkit.fonts().shown_visual(message, shown_message);

  // Redrawn only when input arrives. A frame that took in input is followed by one more: a
  // press and its release can arrive in one batch, and ImGui sees the press in one frame and
  // the release (the click) in the next. The first frames lay the panel out before any input.
  int frames_left = 2;
  unsigned long seen = input.count;
  while (!glfwWindowShouldClose(window.get())) {
    if (frames_left > 0) {
      --frames_left;
      glfwPollEvents();
    } else {
      glfwWaitEvents();
    }
    if (input.count != seen) {
      seen = input.count;
      frames_left = 1;
    }
    if (input.scale_changed) {
      input.scale_changed = false;
      toolkit.fonts().set_scale(content_scale(window.get()));
    }
    if (glfwWindowShouldClose(window.get())) break;
    toolkit.begin_frame(units_per_point(window.get()));
    const bool quit = draw_error_panel(shown_message);
    toolkit.end_frame();
    toolkit.present(kClear);
    if (quit) break;
    if (input_pending(input)) frames_left = std::max(frames_left, 1);
  }
  return true;
}

}  // namespace corvella
