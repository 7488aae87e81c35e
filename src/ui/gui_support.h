// What the windows share: GLFW and ImGui lifetimes, opening a window, the sequence of a frame, the
// toolkit of a window that takes input, theme, icon, colours.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A window hint given on top of GLFW's defaults.
struct WindowHint {
  int hint;
  int value;
};

// Opens a window with an OpenGL 3 context and the program's X11 class, makes its GL context
// current and leaves the pacing of frames to the caller (no wait for the display's refresh).
// `shared` lends its GL objects to the new context. Empty when the window cannot be made.
WindowHandle open_gl_window(int width, int height, const char* title,
                            std::initializer_list<WindowHint> hints, GLFWwindow* shared = nullptr);

// GLSL version the ImGui renderer compiles its shaders with (matches open_gl_window's context).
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

// The GL and toolkit contexts current when the scope begins are current again when it ends.
class KeepCurrentContexts {
 public:
  KeepCurrentContexts();
  ~KeepCurrentContexts();
  KeepCurrentContexts(const KeepCurrentContexts&) = delete;
  KeepCurrentContexts& operator=(const KeepCurrentContexts&) = delete;

 private:
  GLFWwindow* gl_;
  ImGuiContext* toolkit_;
};

// Events of a window, counted so that a window can redraw on demand, and the character input
// that goes through the font library's stand-ins.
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
  // `held` (see WindowToolkit::begin_frame).
  bool fonts_busy = false;
};
// True while input waits for a coming frame.
inline bool input_pending(const WindowEvents& events) { return !events.held.empty(); }

// A frame of any window, on its current GL and toolkit contexts, goes
//   begin_frame, the toolkit's widgets, ImGui::Render (WindowToolkit::end_frame for a window
//   that takes input), clear_frame, whatever the window paints beneath the toolkit's drawing,
//   show_frame.
// The toolkit lays out in points and the renderer draws each point as `units_per_point` window
// units. This begin is for a window without the GLFW back end (it takes no input): `size` in
// window units, `seconds` since its last frame.
void begin_frame(ImVec2 size, float seconds, float units_per_point);

struct PixelSize {
  int width = 0;
  int height = 0;
};
// The whole framebuffer, `pixels` large, cleared to `colour`.
void clear_frame(PixelSize pixels, const ImVec4& colour);
// The frame's draw data drawn over what the framebuffer holds, and shown.
void show_frame(GLFWwindow* window);

// The toolkit on a window that takes input, from start-up to shutdown: the fonts built for the
// window's scale, its events watched, both back ends started, and typed characters and pasted
// text going through the font library's stand-ins (see ToolkitText), copied text leaving with
// the real ones.
class WindowToolkit {
 public:
  // `first_texts` are shown from the first frame on: their glyphs are in the first build. Made
  // with the window's GL context current.
  WindowToolkit(GLFWwindow* window, std::initializer_list<std::string_view> first_texts);
  WindowToolkit(const WindowToolkit&) = delete;
  WindowToolkit& operator=(const WindowToolkit&) = delete;

  // False when a back end did not start: the window cannot be drawn.
  bool started() const { return started_; }
  // GLFW's input callbacks write into whichever toolkit context is current.
  void make_current() const { context_.make_current(); }

  // Builds the font atlas again when the font library asks for it, then starts the frame with
  // the size and input the back end gives. The build runs on a thread of its own while this one
  // keeps reading the window's events, keys and characters held back for the coming frames: it
  // can take a second, and a key becomes a character when its event is read, by the keyboard
  // mapping of that moment. Typing tools and emoji pickers type each character through a spare
  // key they map to it just before and map back right after; read later, the key has lost it.
  void begin_frame(float units_per_point);
  // Makes the frame's draw data, then lets the input held back reach the toolkit for the next
  // frame. The toolkit sees key state once a frame, so a key pressed and released between two
  // frames would never be seen, and keys and characters typed in one burst (a stalled frame)
  // would be taken as pressed together (Ctrl still down while the characters after Ctrl+A
  // arrive). The release of a key pressed in the same frame therefore waits for the next
  // frame, and with it everything typed after it.
  void end_frame();
  // The frame over a clear to `colour`, on the whole framebuffer.
  void present(const ImVec4& colour);

  FontLibrary& fonts() { return fonts_; }
  WindowEvents& events() { return events_; }
  ImFontAtlas& atlas() { return atlas_; }

 private:
  GLFWwindow* window_;
  ImFontAtlas atlas_;  // declared before the contexts that share it, so destroyed after them
  FontLibrary fonts_;
  WindowEvents events_;
  ImGuiContextHandle context_;
  bool started_ = false;
};

// The monitor's content scale: how many framebuffer pixels one point is.
float content_scale(GLFWwindow* window);
// How many of the window system's coordinate units one point is: the content scale, unless the
// window system already counts in points (its framebuffer then is larger than the window).
float units_per_point(GLFWwindow* window);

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
