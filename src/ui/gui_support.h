// Pieces shared by the windows: GLFW and ImGui lifetimes, fonts, theme, icon, colours.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "font_library.h"
#include "ui/ui_logic.h"

namespace corvella::ui {

// glfwInit on construction, glfwTerminate on destruction. GLFW's own error output is silenced;
// its last error text is kept for the caller.
class GlfwLibrary {
 public:
  GlfwLibrary();
  ~GlfwLibrary();
  GlfwLibrary(const GlfwLibrary&) = delete;
  GlfwLibrary& operator=(const GlfwLibrary&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The text of GLFW's most recent error, or `fallback` when it has none.
std::string glfw_error_text(const std::string& fallback);

struct WindowDeleter {
  void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowHandle = std::unique_ptr<GLFWwindow, WindowDeleter>;

// The OpenGL 3 context and the X11 class every window asks for.
void request_gl_context();
// GLSL version the ImGui renderer compiles its shaders with (matches request_gl_context).
inline constexpr const char* kGlslVersion = "#version 130";

// One ImGui context with its own platform/renderer back ends. The font atlas is shared and
// must outlive it.
class ImGuiContextHandle {
 public:
  explicit ImGuiContextHandle(ImFontAtlas* shared_atlas);
  ~ImGuiContextHandle();
  ImGuiContextHandle(const ImGuiContextHandle&) = delete;
  ImGuiContextHandle& operator=(const ImGuiContextHandle&) = delete;
  ImGuiContext* get() const { return context_; }
  void make_current() const { ImGui::SetCurrentContext(context_); }

  // Back ends started on this context; shut down (with this context current, and the window's
  // GL context current for the renderer) before the context is destroyed.
  bool glfw_backend = false;
  bool opengl_backend = false;
  GLFWwindow* gl_window = nullptr;

 private:
  ImGuiContext* context_ = nullptr;
};

// The ImGui start-up both windows share, on a fresh `context`: the theme, `body` as the default
// font, and the GLFW and OpenGL back ends on `window` (whose GL context is current). Input
// callbacks installed on the window before this call keep receiving events. False when a back
// end does not start.
bool start_window_gui(ImGuiContextHandle& context, GLFWwindow* window, ImFont* body);

// Events of a window, counted so that a window can redraw on demand, and the character input
// that goes through the font library's stand-ins. Install with watch_window_events before the
// toolkit's GLFW back end starts: the back end chains to these callbacks.
struct WindowEvents {
  GLFWwindow* window = nullptr;
  FontLibrary* fonts = nullptr;
  unsigned long count = 0;     // input, focus, expose and resize events so far
  bool scale_changed = false;  // the monitor's content scale changed (moved to another monitor)
  std::string clipboard;       // the last clipboard text handed to the toolkit
  // Keys pressed since the toolkit's last frame began, and the key and character events held
  // back for the next frames, in the order they came.
  struct InputEvent {
    int key, scancode, action, mods;
    char32_t character;  // a typed character when not 0
  };
  std::vector<int> pressed;
  std::vector<InputEvent> held;
  // While the toolkit's fonts are rebuilt on another thread, every key and character waits in
  // `held` (see refresh_fonts).
  bool fonts_busy = false;
};
void watch_window_events(GLFWwindow* window, WindowEvents& events);

// Once the back end runs: typed characters and pasted text reach the toolkit with stand-ins for
// characters beyond 16 bits (see ToolkitText), and copied text leaves it with the real ones.
void take_text_input(WindowEvents& events);

// Once a frame is rendered: the input held back reaches the toolkit now, for the next frame. The toolkit
// sees key state once a frame, so a key pressed and released between two frames would never be
// seen, and keys and characters typed in one burst (a stalled frame) would be taken as
// pressed together (Ctrl still down while the characters after Ctrl+A arrive). The release of
// a key pressed in the same frame therefore waits for the next frame, and with it everything
// typed after it.
void settle_key_input(WindowEvents& events);
// True while input waits for a coming frame.
inline bool input_pending(const WindowEvents& events) { return !events.held.empty(); }

// The monitor's content scale: how many framebuffer pixels one point is.
float content_scale(GLFWwindow* window);
// How many of the window system's coordinate units one point is: the content scale, unless the
// window system already counts in points (its framebuffer then is larger than the window).
float units_per_point(GLFWwindow* window);
// After the back end's NewFrame: the toolkit lays out in points, and the renderer draws each
// point as `units_per_point` window units.
void lay_out_in_points(float units_per_point);

// Builds the font atlas again when the font library asks for it and re-uploads the texture of
// the current context (whose back end runs). The build runs on a thread of its own while this
// one keeps reading the window's events, keys and characters held back for the coming frames:
// it can take a second, and a key becomes a character when its event is read, by the keyboard
// mapping of that moment. Typing tools and emoji pickers type each character through a spare
// key they map to it just before and map back right after; read later, the key has lost it.
void refresh_fonts(FontLibrary& fonts, WindowEvents& events);

// Dark theme with an opaque panel background; `weak_text` is the dimmed text colour.
void apply_theme(ImGuiStyle& style);
ImVec4 weak_text_colour();

// Sets the window icon from the PNG built into the program; leaves none if it does not decode.
void set_window_icon(GLFWwindow* window);

inline ImU32 to_imgui(Rgba8 c) { return IM_COL32(c.r, c.g, c.b, c.a); }
inline ImVec4 to_imgui_vec(Rgba8 c) {
  return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f);
}

// Moves the layout cursor down by `points` on top of the usual item spacing.
void vertical_space(float points);

}  // namespace corvella::ui
