#include <algorithm>
#include <array>
#include <cmath>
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
// While nothing on screen can change (no phone listed, no overlay, no recent input) the window
// is drawn on events and otherwise this often, to notice a phone or a discovery failure.
constexpr double kIdleRepaintS = 0.25;
// Input can start something the toolkit draws over the next frames (a click's press and
// release, a tooltip); frames keep their 30 fps pace this long after the last event.
constexpr double kAfterInputS = 0.5;

constexpr float kSeparatorLine = 1.0f;

constexpr const char* kOverlayKey = "overlay";
constexpr const char* kOverlayLabel = "Show singer waveforms at the top right of the screen";
constexpr const char* kWaitingText = "Waiting for a phone\u2026 open Corvella on it.";
constexpr const char* kFindHint =
    "Phones find it by themselves. If one doesn't, type the address above in the phone app.";
constexpr const char* kCloseHint = "Settings are saved per phone. Close this window to stop.";
constexpr const char* kFindFailedStart = "Phones can't find this computer by themselves (";
constexpr const char* kFindFailedEnd = "). Type the address above in the phone app.";
constexpr const char* kJoinHint =
    "No app? Scan this code with the phone's camera, open the page and tap Sing.";
constexpr const char* kShowLarger = "Show larger";
constexpr const char* kLargeHint = "Click or press Esc to go back.";
// The code in the footer: three points a module, a code of 25 to 33 modules about 30 mm on a
// desktop screen, which a phone reads from arm's length; the larger view fills the window for
// phones across the room.
constexpr float kQrModulePoints = 3.0f;
constexpr int kQrQuietModules = 4;
constexpr Rgba8 kWaitingOrange{255, 159, 10, 255};

bool overlay_enabled(SettingsStore& store) {
  std::lock_guard lock(store.mutex());
  return store.switch_is_on(kOverlayKey);
}

// The minimum size in the window system's units for the current scale.
void limit_window_size(GLFWwindow* window, float units_per_point) {
  glfwSetWindowSizeLimits(window, static_cast<int>(std::lround(kMinWidth * units_per_point)),
                          static_cast<int>(std::lround(kMinHeight * units_per_point)),
                          GLFW_DONT_CARE, GLFW_DONT_CARE);
}

WindowHandle open_main_window() {
  WindowHandle window = open_gl_window(
      kWidth, kHeight, "Corvella",
      {{GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE},
       {GLFW_SCALE_TO_MONITOR, GLFW_TRUE}});  // points, not pixels, on a HiDPI monitor
  if (!window) return window;
  limit_window_size(window.get(), units_per_point(window.get()));
  set_window_icon(window.get());
  return window;
}

class MainWindow {
 public:
  MainWindow(GLFWwindow* window, MainWindowStart start, WindowToolkit& toolkit)
      : window_(window),
        start_(std::move(start)),
        toolkit_(toolkit),
        fonts_(toolkit.fonts()),
        events_(toolkit.events()),
        store_(SettingsStore::instance()),
        overlay_(window, toolkit.atlas(), toolkit.fonts()),
        last_frame_time_(std::max(0.0, program_clock::now_s())),
        units_per_point_(units_per_point(window)) {
    listed_.reserve(kSlotCount);
  }

  void frame();
  // Seconds until the next frame is due when no event comes first.
  double next_frame_in() const;

 private:
  void refresh_singers(double now, double dt);
  void follow_scale();
  void note_texts();
  void draw_panel();
  void draw_phone_list();
  void draw_overlay_checkbox();
  void draw_footer();
  void draw_join();
  void draw_join_large();

  GLFWwindow* window_;
  MainWindowStart start_;
  WindowToolkit& toolkit_;
  FontLibrary& fonts_;
  WindowEvents& events_;
  SettingsStore& store_;
  SingerOverlay overlay_;
  SingerViews views_;
  double last_frame_time_;
  float units_per_point_;
  std::vector<std::uint64_t> listed_ids_;
  std::vector<ListedPhone> listed_;
  std::string text_;   // reused for every formatted line of a frame
  std::string shown_;  // reused for texts in the toolkit's form
  std::string discovery_failure_;
  std::uint64_t discovery_changes_ = 0;
  std::string microphones_status_;
  std::uint64_t microphones_changes_ = 0;
  // The phone list's content height in the last frame, and the footer's, both in points:
  // the list takes what it needs and scrolls only when the footer would not fit below it.
  float list_height_ = 0.0f;
  float footer_height_ = 0.0f;
  bool relayout_ = true;     // the layout changed: one more frame to settle it
  bool join_large_ = false;  // the QR code shown as large as the window allows
  bool first_frame_ = true;
  unsigned long events_seen_ = 0;
  double last_event_time_ = -1e9;
  std::string computer_name_;  // copied from start_.computer_name when it changes
  std::uint64_t computer_name_version_ = 0;
};

void MainWindow::frame() {
  const double now = std::max(0.0, program_clock::now_s());
  const double dt = now - last_frame_time_;
  last_frame_time_ = now;
  if (events_.count != events_seen_) {
    events_seen_ = events_.count;
    last_event_time_ = now;
  }
  refresh_singers(now, dt);
  follow_scale();
  note_texts();
  toolkit_.begin_frame(units_per_point_);
  draw_panel();
  toolkit_.end_frame();
  // A minimised window shows nothing; the overlay may well be all the user looks at then.
  // The panel covers the whole window with its opaque background. Clearing straight to that
  // colour gives the same pixels as a transparent clear with the background painted over it,
  // without blending a window-sized quad every frame (the dearest step under software GL).
  if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_FALSE) {
    const ImVec4 panel = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    toolkit_.present(ImVec4(panel.x, panel.y, panel.z, 1.0f));
  }
  // What came while the window drew is read before the overlay draws: a key is a character by
  // the keyboard mapping of the moment its event is read (see WindowToolkit::begin_frame).
  glfwPollEvents();

  if (overlay_enabled(store_)) {
    overlay_.step(views_, now, dt, units_per_point_);
  } else {
    overlay_.hide();
  }

  std::lock_guard lock(store_.mutex());
  store_.save(false);
}

double MainWindow::next_frame_in() const {
  const double since_event = last_frame_time_ - last_event_time_;
  const bool moving = !listed_.empty() || overlay_.visible() || relayout_ || fonts_.stale() ||
                      since_event < kAfterInputS || input_pending(events_);
  return moving ? kRepaintS : kIdleRepaintS;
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

// A move to a monitor of another scale keeps the window's size in points and its text sharp.
void MainWindow::follow_scale() {
  if (!events_.scale_changed) return;
  events_.scale_changed = false;
  const float units = units_per_point(window_);
  if (units != units_per_point_) {
    int width = 0, height = 0;
    glfwGetWindowSize(window_, &width, &height);
    const float ratio = units / units_per_point_;
    units_per_point_ = units;
    limit_window_size(window_, units);
    glfwSetWindowSize(window_, static_cast<int>(std::lround(static_cast<float>(width) * ratio)),
                      static_cast<int>(std::lround(static_cast<float>(height) * ratio)));
  }
  fonts_.set_scale(content_scale(window_));
}

// Every text of the coming frame gets its glyphs before the frame starts, so a new character
// never shows as a replacement mark for a frame.
void MainWindow::note_texts() {
  for (const auto& entry : views_) fonts_.want(entry.second.name);
  if (start_.discovery_failure &&
      start_.discovery_failure->refresh(discovery_failure_, discovery_changes_)) {
    fonts_.want(discovery_failure_);
  }
  if (start_.computer_name &&
      start_.computer_name->refresh(computer_name_, computer_name_version_)) {
    fonts_.want(computer_name_);
  }
  fonts_.want(start_.output_description);
  if (start_.microphones_status &&
      start_.microphones_status->refresh(microphones_status_, microphones_changes_)) {
    fonts_.want(microphones_status_);
  }
}

void MainWindow::draw_panel() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  constexpr ImGuiWindowFlags kPanelFlags =
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground |
      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin("Corvella", nullptr, kPanelFlags);

  // The list scrolls; the overlay checkbox and the address below it stay in view.
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  const float room = ImGui::GetContentRegionAvail().y - footer_height_ - spacing;
  const float list_height = std::max(1.0f, std::min(list_height_, room));
  // The keyboard starts in the list, where Tab finds the nickname and the sliders; the arrows
  // cross between the list and the footer.
  if (first_frame_) ImGui::SetNextWindowFocus();
  first_frame_ = false;
  // The list spans the whole width with the panel's side margins as its own, so that it clips,
  // separates and scrolls exactly as the panel itself did.
  ImGui::SetCursorPosX(0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(ImGui::GetStyle().WindowPadding.x, 0.0f));
  // One point more than the content: a block's closing separator is a line one point thick
  // that takes no room in the layout; the footer goes back up by that point.
  ImGui::BeginChild("##phones",
                    ImVec2(ImGui::GetWindowWidth(),
                           (relayout_ ? std::max(1.0f, room) : list_height) + kSeparatorLine),
                    false,
                    ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NavFlattened |
                        ImGuiWindowFlags_AlwaysUseWindowPadding);
  ImGui::PopStyleVar();
  const float list_top = ImGui::GetCursorPosY();
  draw_phone_list();
  const float needed = ImGui::GetCursorPosY() - list_top - spacing;
  ImGui::EndChild();
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - kSeparatorLine);

  const float footer_top = ImGui::GetCursorPosY();
  draw_overlay_checkbox();
  draw_join();
  vertical_space(6.0f);
  draw_footer();
  const float footer = ImGui::GetCursorPosY() - footer_top - spacing;
  relayout_ = needed != list_height_ || footer != footer_height_;
  list_height_ = needed;
  footer_height_ = footer;
  ImGui::End();
  if (join_large_) draw_join_large();
}

void MainWindow::draw_phone_list() {
  ImGui::PushFont(fonts_.fonts().heading);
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
}

void MainWindow::draw_overlay_checkbox() {
  bool on = overlay_enabled(store_);
  if (ImGui::Checkbox(kOverlayLabel, &on)) {
    std::lock_guard lock(store_.mutex());
    store_.set(kOverlayKey, on);
  }
}

void MainWindow::draw_footer() {
  ImGui::PushFont(fonts_.fonts().small);
  ImGui::PushTextWrapPos(0.0f);
  address_line(text_, computer_name_, start_.local_address_text);
  fonts_.shown_visual(text_, shown_);
  ImGui::TextUnformatted(shown_.c_str());
  if (discovery_failure_.empty()) {
    ImGui::TextUnformatted(kFindHint);
  } else {
    text_.assign(kFindFailedStart);
    text_ += discovery_failure_;
    text_ += kFindFailedEnd;
    fonts_.shown_visual(text_, shown_);
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui_vec(kOrange));
    ImGui::TextUnformatted(shown_.c_str());
    ImGui::PopStyleColor();
  }
  fonts_.shown_visual(start_.output_description, shown_);
  ImGui::TextUnformatted(shown_.c_str());
  if (!microphones_status_.empty()) {
    fonts_.shown_visual(microphones_status_, shown_);
    ImGui::TextUnformatted(shown_.c_str());
  }
  ImGui::TextUnformatted(kCloseHint);
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
}

// One line of text centred in the window's width.
void centred_text(const char* text) {
  const float width = ImGui::CalcTextSize(text).x;
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), (ImGui::GetWindowWidth() - width) / 2.0f));
  ImGui::TextUnformatted(text);
}

// Dark modules on a white square with the quiet zone scanners need, `module` points each, at the
// cursor; returns the square's side.
float draw_qr(const QrCode& code, float module) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float side = static_cast<float>(code.size + 2 * kQrQuietModules) * module;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddRectFilled(origin, ImVec2(origin.x + side, origin.y + side), IM_COL32_WHITE);
  const float inset = static_cast<float>(kQrQuietModules) * module;
  for (int y = 0; y < code.size; ++y) {
    for (int x = 0; x < code.size; ++x) {
      if (!code.is_dark(x, y)) continue;
      const ImVec2 top_left(origin.x + inset + static_cast<float>(x) * module,
                            origin.y + inset + static_cast<float>(y) * module);
      draw->AddRectFilled(top_left, ImVec2(top_left.x + module, top_left.y + module),
                          IM_COL32_BLACK);
    }
  }
  return side;
}

// How a guest without the app joins, in the footer that never scrolls away: the page's QR code,
// beside it one line of help, the address and the button for the larger view (a click on the
// code opens it too).
void MainWindow::draw_join() {
  if (start_.web_address.empty()) return;
  vertical_space(6.0f);
  if (start_.web_qr) {
    const float side =
        static_cast<float>(start_.web_qr->size + 2 * kQrQuietModules) * kQrModulePoints;
    const ImVec2 at = ImGui::GetCursorPos();
    draw_qr(*start_.web_qr, kQrModulePoints);
    if (ImGui::InvisibleButton("##qr", ImVec2(side, side))) join_large_ = true;
    ImGui::SameLine();
    ImGui::SetCursorPosY(at.y);
  }
  ImGui::BeginGroup();
  ImGui::PushFont(fonts_.fonts().small);
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(kJoinHint);
  ImGui::TextUnformatted(start_.web_address.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  if (start_.web_qr && ImGui::Button(kShowLarger)) join_large_ = true;
  ImGui::EndGroup();
}

// The QR code as large as the window allows, over everything, with the address under it; a
// click or Esc goes back.
void MainWindow::draw_join_large() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::SetNextWindowFocus();
  ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32_WHITE);
  ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32_BLACK);
  ImGui::Begin("##join-large", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav);
  const float text_height = 2.0f * ImGui::GetTextLineHeightWithSpacing();
  const ImVec2 room = ImGui::GetContentRegionAvail();
  const auto modules = static_cast<float>(start_.web_qr->size + 2 * kQrQuietModules);
  const float module = std::max(1.0f, std::floor(std::min(room.x, room.y - text_height) / modules));
  const float side = modules * module;
  ImGui::SetCursorPos(
      ImVec2(ImGui::GetCursorPosX() + std::max(0.0f, (room.x - side) / 2.0f),
             ImGui::GetCursorPosY() + std::max(0.0f, (room.y - side - text_height) / 2.0f)));
  draw_qr(*start_.web_qr, module);
  ImGui::Dummy(ImVec2(side, side));
  centred_text(start_.web_address.c_str());
  ImGui::PushFont(fonts_.fonts().small);
  centred_text(kLargeHint);
  ImGui::PopFont();
  // A press, not a release: the release of the click that opened this view comes first.
  const bool click = ImGui::IsWindowHovered() && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  if (click || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) join_large_ = false;
  ImGui::End();
  ImGui::PopStyleColor(2);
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

  WindowToolkit toolkit(window.get(), {start.computer_name ? start.computer_name->get() : "",
                                       start.output_description});
  if (!toolkit.started()) return std::string("cannot start the renderer");
  ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;

  // The flag only ever turns true and carries nothing else: a relaxed load suffices.
  const auto close_request = start.close_request;
  const auto closing = [&] {
    return glfwWindowShouldClose(window.get()) ||
           (close_request && close_request->load(std::memory_order_relaxed));
  };
  {
    MainWindow main_window(window.get(), std::move(start), toolkit);
    double due = glfwGetTime();
    while (!closing()) {
      toolkit.make_current();
      wait_for_frame(due);
      if (closing()) break;
      // The repaint is requested at the start of the frame, so drawing time counts toward it.
      const double started = glfwGetTime();
      main_window.frame();
      due = started + main_window.next_frame_in();
    }
  }
  toolkit.make_current();
  return std::nullopt;
}

}  // namespace corvella
