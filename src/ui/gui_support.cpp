#include "gui_support.h"

#include <GL/gl.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <stb_image.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>

#include "icon_png.h"

namespace corvella::ui {

namespace {

void ignore_glfw_error(int, const char*) {}

// WM_CLASS of the windows: instance (the program's name) and class.
constexpr const char* kWindowInstance = "corvella";
constexpr const char* kWindowClass = "Corvella";

}  // namespace

GlfwLibrary::GlfwLibrary() {
  glfwSetErrorCallback(ignore_glfw_error);
  ok_ = glfwInit() == GLFW_TRUE;
}

GlfwLibrary::~GlfwLibrary() {
  if (ok_) glfwTerminate();
}

std::string glfw_error_text(const std::string& fallback) {
  const char* description = nullptr;
  if (glfwGetError(&description) != GLFW_NO_ERROR && description != nullptr) return description;
  return fallback;
}

WindowHandle open_gl_window(int width, int height, const char* title,
                            std::initializer_list<WindowHint> hints, GLFWwindow* shared) {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  // One X11 class for every window, whatever its title: the desktop entry names it
  // (StartupWMClass) so that docks and task switchers show the program's icon.
  glfwWindowHintString(GLFW_X11_CLASS_NAME, kWindowClass);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kWindowInstance);
  for (const WindowHint& hint : hints) glfwWindowHint(hint.hint, hint.value);
  WindowHandle window(glfwCreateWindow(width, height, title, nullptr, shared));
  glfwDefaultWindowHints();
  if (!window) return window;
  glfwMakeContextCurrent(window.get());
  glfwSwapInterval(0);
  return window;
}

ImGuiContextHandle::ImGuiContextHandle(ImFontAtlas* shared_atlas)
    : context_(ImGui::CreateContext(shared_atlas)) {
  ImGui::SetCurrentContext(context_);
  // Nothing of the layout is remembered between runs.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().LogFilename = nullptr;
}

ImGuiContextHandle::~ImGuiContextHandle() {
  ImGui::SetCurrentContext(context_);
  if (opengl_backend) {
    if (gl_window != nullptr) glfwMakeContextCurrent(gl_window);
    ImGui_ImplOpenGL3_Shutdown();
  }
  if (glfw_backend) ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(context_);
}

KeepCurrentContexts::KeepCurrentContexts()
    : gl_(glfwGetCurrentContext()), toolkit_(ImGui::GetCurrentContext()) {}

KeepCurrentContexts::~KeepCurrentContexts() {
  ImGui::SetCurrentContext(toolkit_);
  glfwMakeContextCurrent(gl_);
}

namespace {

WindowEvents& events_of(GLFWwindow* window) {
  return *static_cast<WindowEvents*>(glfwGetWindowUserPointer(window));
}

void count_event(GLFWwindow* window) { ++events_of(window).count; }

void deliver_character(WindowEvents& events, char32_t real) {
  std::optional<char32_t> id = real;
  if (events.fonts != nullptr) {
    events.fonts->want(real);
    id = events.fonts->toolkit_text().to_toolkit(real);
  }
  // Without a stand-in the character would be destroyed; it is dropped instead.
  if (id && *id <= 0xFFFF) ImGui::GetIO().AddInputCharacter(*id);
}

// Hands one event to the toolkit unless it has to wait for the next frame; false when it waits
// (and everything after it with it).
bool deliver(WindowEvents& events, const WindowEvents::InputEvent& event) {
  if (event.character != 0) {
    deliver_character(events, event.character);
    return true;
  }
  auto& pressed = events.pressed;
  if (event.action == GLFW_RELEASE &&
      std::find(pressed.begin(), pressed.end(), event.key) != pressed.end()) {
    return false;
  }
  if (event.action == GLFW_PRESS) pressed.push_back(event.key);
  ImGui_ImplGlfw_KeyCallback(events.window, event.key, event.scancode, event.action, event.mods);
  return true;
}

void take_event(GLFWwindow* window, const WindowEvents::InputEvent& event) {
  WindowEvents& events = events_of(window);
  ++events.count;
  // Bounded: a window that draws no frames for a long while drops what it cannot hold rather
  // than grow.
  constexpr std::size_t kMostHeld = 256;
  if (!events.fonts_busy && events.held.empty() && deliver(events, event)) return;
  if (events.held.size() < kMostHeld) events.held.push_back(event);
}

void typed_character(GLFWwindow* window, unsigned int c) {
  if (c == 0 || c > 0x10FFFF) {
    ++events_of(window).count;
    return;
  }
  take_event(window, {0, 0, 0, 0, static_cast<char32_t>(c)});
}

void key_event(GLFWwindow* window, int key, int scancode, int action, int mods) {
  take_event(window, {key, scancode, action, mods, 0});
}

const char* clipboard_text(void* user) {
  auto& events = *static_cast<WindowEvents*>(user);
  const char* real = glfwGetClipboardString(events.window);
  if (real == nullptr) return nullptr;
  if (events.fonts == nullptr) return real;
  events.fonts->shown(real, events.clipboard);
  return events.clipboard.c_str();
}

void set_clipboard_text(void* user, const char* shown) {
  auto& events = *static_cast<WindowEvents*>(user);
  if (events.fonts == nullptr) {
    glfwSetClipboardString(events.window, shown);
    return;
  }
  events.fonts->toolkit_text().from_toolkit(shown, events.clipboard);
  glfwSetClipboardString(events.window, events.clipboard.c_str());
}

// Input callbacks that count events, installed before the toolkit's GLFW back end starts: the
// back end chains to them.
void watch_window_events(GLFWwindow* window, WindowEvents& events) {
  events.window = window;
  glfwSetWindowUserPointer(window, &events);
  glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { count_event(w); });
  glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { count_event(w); });
  glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { count_event(w); });
  glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { count_event(w); });
  glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { count_event(w); });
  glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { count_event(w); });
  glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { count_event(w); });
  glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { count_event(w); });
  glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { count_event(w); });
  glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float, float) {
    count_event(w);
    events_of(w).scale_changed = true;
  });
}

// Once the back end runs: typed characters and pasted text reach the toolkit with stand-ins for
// characters beyond 16 bits, and copied text leaves it with the real ones.
void take_text_input(WindowEvents& events) {
  // Replaces the back end's character callback, which would turn characters beyond 16 bits
  // into U+FFFD (the back end's one only hands the character to the toolkit), and puts the
  // key callback in front of the back end's.
  glfwSetCharCallback(events.window, typed_character);
  glfwSetKeyCallback(events.window, key_event);
  events.pressed.reserve(256);
  events.held.reserve(256);
  ImGuiIO& io = ImGui::GetIO();
  io.GetClipboardTextFn = clipboard_text;
  io.SetClipboardTextFn = set_clipboard_text;
  io.ClipboardUserData = &events;
}

void settle_key_input(WindowEvents& events) {
  events.pressed.clear();
  std::size_t delivered = 0;
  while (delivered < events.held.size() && deliver(events, events.held[delivered])) ++delivered;
  events.held.erase(events.held.begin(),
                    events.held.begin() + static_cast<std::ptrdiff_t>(delivered));
}

// The ImGui start-up on a fresh `context`: the theme, `body` as the default font, and the GLFW
// and OpenGL back ends on `window` (whose GL context is current). False when a back end does not
// start.
bool start_window_gui(ImGuiContextHandle& context, GLFWwindow* window, ImFont* body) {
  context.make_current();
  apply_theme(ImGui::GetStyle());
  ImGui::GetIO().FontDefault = body;
  context.gl_window = window;
  context.glfw_backend = ImGui_ImplGlfw_InitForOpenGL(window, true);
  context.opengl_backend = ImGui_ImplOpenGL3_Init(kGlslVersion);
  // The font texture is made now, so that a rebuilt atlas can replace it between frames.
  return context.glfw_backend && context.opengl_backend && ImGui_ImplOpenGL3_CreateDeviceObjects();
}

}  // namespace

float content_scale(GLFWwindow* window) {
  float x = 1.0f;
  float y = 1.0f;
  glfwGetWindowContentScale(window, &x, &y);
  return x > 0.0f && std::isfinite(x) ? x : 1.0f;
}

float units_per_point(GLFWwindow* window) {
  int window_w = 0, window_h = 0, framebuffer_w = 0, framebuffer_h = 0;
  glfwGetWindowSize(window, &window_w, &window_h);
  glfwGetFramebufferSize(window, &framebuffer_w, &framebuffer_h);
  const float framebuffer_ratio =
      window_w > 0 && framebuffer_w > 0 ? static_cast<float>(framebuffer_w) / static_cast<float>(window_w) : 1.0f;
  return std::max(content_scale(window) / framebuffer_ratio, 0.25f);
}

namespace {

// Once the display size is known: the toolkit lays out in points, and the renderer draws each
// point as `units` window units.
void lay_out_in_points(float units) {
  if (units == 1.0f) return;
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(io.DisplaySize.x / units, io.DisplaySize.y / units);
  io.DisplayFramebufferScale =
      ImVec2(io.DisplayFramebufferScale.x * units, io.DisplayFramebufferScale.y * units);
  if (io.MousePos.x > -FLT_MAX && io.MousePos.y > -FLT_MAX) {
    io.MousePos = ImVec2(io.MousePos.x / units, io.MousePos.y / units);
  }
}

// Builds the fonts on a thread of its own and reads the window's events until they are done.
// Nothing of the font library or the toolkit is touched here meanwhile: keys and characters wait
// in `held`, and the back end's mouse and focus callbacks only note flags of their own.
void build_fonts_reading_events(FontLibrary& fonts, WindowEvents& events) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread builder;
  try {
    builder = std::thread([&] {
      try {
        fonts.build();
      } catch (...) {
        failure = std::current_exception();
      }
      done.store(true, std::memory_order_release);
      glfwPostEmptyEvent();
    });
  } catch (const std::system_error&) {
    fonts.build();  // no thread to be had: the events are read after the build
    return;
  }
  events.fonts_busy = true;
  while (!done.load(std::memory_order_acquire)) glfwWaitEvents();
  builder.join();
  events.fonts_busy = false;
  if (failure) std::rethrow_exception(failure);
}

// Builds the font atlas again when the font library asks for it and re-uploads the texture of
// the current context (whose back end runs).
void refresh_fonts(FontLibrary& fonts, WindowEvents& events) {
  if (!fonts.stale()) return;
  build_fonts_reading_events(fonts, events);
  ImGui::GetIO().FontDefault = fonts.fonts().body;
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

PixelSize framebuffer_size(GLFWwindow* window) {
  PixelSize pixels;
  glfwGetFramebufferSize(window, &pixels.width, &pixels.height);
  return pixels;
}

}  // namespace

void begin_frame(ImVec2 size, float seconds, float units_per_point) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = size;
  io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
  io.DeltaTime = seconds;
  ImGui_ImplOpenGL3_NewFrame();
  lay_out_in_points(units_per_point);
  ImGui::NewFrame();
}

void clear_frame(PixelSize pixels, const ImVec4& colour) {
  glViewport(0, 0, pixels.width, pixels.height);
  glClearColor(colour.x, colour.y, colour.z, colour.w);
  glClear(GL_COLOR_BUFFER_BIT);
}

void show_frame(GLFWwindow* window) {
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(window);
}

WindowToolkit::WindowToolkit(GLFWwindow* window,
                             std::initializer_list<std::string_view> first_texts)
    : window_(window), fonts_(atlas_), context_(&atlas_) {
  for (std::string_view text : first_texts) fonts_.want(text);
  fonts_.set_scale(content_scale(window));
  fonts_.build();
  events_.fonts = &fonts_;
  watch_window_events(window, events_);
  started_ = start_window_gui(context_, window, fonts_.fonts().body);
  if (started_) take_text_input(events_);
}

void WindowToolkit::begin_frame(float units_per_point) {
  refresh_fonts(fonts_, events_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  lay_out_in_points(units_per_point);
  ImGui::NewFrame();
}

void WindowToolkit::end_frame() {
  ImGui::Render();
  settle_key_input(events_);
}

void WindowToolkit::present(const ImVec4& colour) {
  clear_frame(framebuffer_size(window_), colour);
  show_frame(window_);
}

void apply_theme(ImGuiStyle& style) {
  ImGui::StyleColorsDark(&style);
  style.WindowRounding = 0.0f;
  style.WindowBorderSize = 0.0f;
  style.FrameRounding = 3.0f;
  style.GrabRounding = 3.0f;
  style.WindowPadding = ImVec2(10.0f, 10.0f);
  style.ItemSpacing = ImVec2(8.0f, 5.0f);
  style.DisabledAlpha = 0.5f;
  ImVec4* colours = style.Colors;
  colours[ImGuiCol_WindowBg] = ImVec4(0.106f, 0.106f, 0.106f, 1.0f);  // opaque panel
  colours[ImGuiCol_Text] = ImVec4(0.86f, 0.86f, 0.86f, 1.0f);
  colours[ImGuiCol_TextDisabled] = weak_text_colour();
  colours[ImGuiCol_FrameBg] = ImVec4(0.039f, 0.039f, 0.039f, 1.0f);  // the darkest background
  colours[ImGuiCol_FrameBgHovered] = ImVec4(0.16f, 0.16f, 0.16f, 1.0f);
  colours[ImGuiCol_FrameBgActive] = ImVec4(0.20f, 0.20f, 0.20f, 1.0f);
  colours[ImGuiCol_Button] = ImVec4(0.24f, 0.24f, 0.24f, 1.0f);
  colours[ImGuiCol_ButtonHovered] = ImVec4(0.31f, 0.31f, 0.31f, 1.0f);
  colours[ImGuiCol_ButtonActive] = ImVec4(0.38f, 0.38f, 0.38f, 1.0f);
  colours[ImGuiCol_Separator] = ImVec4(0.24f, 0.24f, 0.24f, 1.0f);
}

ImVec4 weak_text_colour() { return ImVec4(0.55f, 0.55f, 0.55f, 1.0f); }

void set_window_icon(GLFWwindow* window) {
  int width = 0;
  int height = 0;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(icon_png_data(), static_cast<int>(icon_png_size()),
                                          &width, &height, &channels, 4);
  if (pixels == nullptr) return;
  GLFWimage image{width, height, pixels};
  glfwSetWindowIcon(window, 1, &image);
  stbi_image_free(pixels);
}

void vertical_space(float points) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points);
}

}  // namespace corvella::ui
