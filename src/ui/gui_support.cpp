#include "gui_support.h"

#include <fontconfig/fontconfig.h>
#include <imgui_freetype.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <stb_image.h>

#include <cstddef>

#include "icon_png.h"

namespace corvella::ui {

namespace {

void ignore_glfw_error(int, const char*) {}

// Every character the windows print, and what users plausibly type into a nickname or name
// their computer: Latin with its extensions, Greek, Cyrillic, punctuation ("…", "·"), currency,
// arrows ("→"), geometric shapes ("▶") and miscellaneous symbols ("⚠").
constexpr ImWchar kTextRanges[] = {
    0x0020, 0x024F,  // Basic Latin, Latin-1 Supplement, Latin Extended-A and -B
    0x0370, 0x03FF,  // Greek
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x1E00, 0x1EFF,  // Latin Extended Additional
    0x2000, 0x206F,  // General Punctuation
    0x20A0, 0x20CF,  // Currency Symbols
    0x2100, 0x214F,  // Letterlike Symbols
    0x2190, 0x21FF,  // Arrows
    0x25A0, 0x25FF,  // Geometric Shapes
    0x2600, 0x26FF,  // Miscellaneous Symbols
    0xFFFD, 0xFFFD,  // replacement character
    0,
};
// The heading only ever says "Singers".
constexpr ImWchar kHeadingRanges[] = {0x0020, 0x00FF, 0};

// WM_CLASS of the windows: instance (the program's name) and class.
constexpr const char* kWindowInstance = "corvella";
constexpr const char* kWindowClass = "Corvella";

constexpr float kBodySize = 15.0f;
constexpr float kHeadingSize = 20.0f;
constexpr float kSmallSize = 12.0f;

struct FontFile {
  std::string path;
  int index = 0;
};

std::optional<FontFile> find_system_font() {
  if (FcInit() == FcFalse) return std::nullopt;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans:style=Book"));
  if (pattern == nullptr) return std::nullopt;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  if (match == nullptr) return std::nullopt;
  std::optional<FontFile> found;
  FcChar8* file = nullptr;
  if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
    int index = 0;
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    found = FontFile{reinterpret_cast<const char*>(file), index};
  }
  FcPatternDestroy(match);
  return found;
}

ImFont* add_font(ImFontAtlas& atlas, const FontFile& file, float size, const ImWchar* ranges) {
  ImFontConfig config;
  config.FontNo = file.index;
  config.OversampleH = 1;  // FreeType hints per size; oversampling only costs atlas space
  config.OversampleV = 1;
  return atlas.AddFontFromFileTTF(file.path.c_str(), size, &config, ranges);
}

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

void request_gl_context() {
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
  // One X11 class for every window, whatever its title: the desktop entry names it
  // (StartupWMClass) so that docks and task switchers show the program's icon.
  glfwWindowHintString(GLFW_X11_CLASS_NAME, kWindowClass);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kWindowInstance);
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

bool start_window_gui(ImGuiContextHandle& context, GLFWwindow* window, ImFont* body) {
  context.make_current();
  apply_theme(ImGui::GetStyle());
  ImGui::GetIO().FontDefault = body;
  context.gl_window = window;
  context.glfw_backend = ImGui_ImplGlfw_InitForOpenGL(window, true);
  context.opengl_backend = ImGui_ImplOpenGL3_Init(kGlslVersion);
  return context.glfw_backend && context.opengl_backend;
}

FontSet load_fonts(ImFontAtlas& atlas) {
  FontSet fonts;
  const auto file = find_system_font();
  if (file) {
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    fonts.body = add_font(atlas, *file, kBodySize, kTextRanges);
    fonts.heading = add_font(atlas, *file, kHeadingSize, kHeadingRanges);
    fonts.small = add_font(atlas, *file, kSmallSize, kTextRanges);
    fonts.overlay_name = add_font(atlas, *file, kNameFontSize, kTextRanges);
  }
  if (fonts.body == nullptr || fonts.heading == nullptr || fonts.small == nullptr ||
      fonts.overlay_name == nullptr) {
    atlas.Clear();
    atlas.FontBuilderIO = nullptr;
    ImFont* fallback = atlas.AddFontDefault();
    fonts = FontSet{fallback, fallback, fallback, fallback};
  }
  return fonts;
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
