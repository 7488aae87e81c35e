/*
 * Draws the controls of one phone with ImGui and writes the user's edits back in the same frame.
 * phone_block opens an ID scope from the phone id, so widget labels can repeat between phones,
 * then calls the smaller widgets in screen order. A slider or checkbox edit goes to an atomic cell
 * in the slot and to the settings store; a nickname edit goes to the view and the store. One
 * string buffer serves nickname, tooltip, statistics and slider values in turn, so each text must
 * be finished with before the next is built.
 */
#include "phone_panel.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <cmath>
#include <string>

#include "settings/settings_store.h"
#include "singer/phone_settings.h"

namespace corvella::ui {

namespace {

constexpr float kDotSize = 10.0f;
constexpr float kMeterWidth = 160.0f;
constexpr float kMeterHeight = 10.0f;
constexpr float kMeterRounding = 3.0f;
constexpr float kNicknameWidth = 130.0f;
constexpr float kSliderLength = 300.0f;

constexpr SliderSetting kVolume{"Voice volume", "volume", 1.0f, kVolumeRange.low,
                                kVolumeRange.high, "dB"};
// Stored as a ratio but shown and edited times 100: a stored 0.5 reads as 50.
constexpr SliderSetting kLevel{"Auto-level (sing from farther away)", "level", 100.0f,
                               kLevelRange.low, kLevelRange.high, "%"};
constexpr SliderSetting kGate{"Noise filter threshold (mutes everything below)", "gate", 1.0f,
                              kGateRange.low, kGateRange.high, "dB"};
constexpr SliderSetting kReverb{"Reverb", "reverb", 1.0f, kReverbRange.low, kReverbRange.high,
                                "%"};
constexpr const char* kGateOnLabel = "Noise filter: mute breaths, room noise & phone taps";
constexpr const char* kLowCutLabel = "Cut thumps, taps & breath pops (low cut 110 Hz)";
constexpr const char* kGateShutNote = "below noise filter";

// Pushes an ImGui identity made of the phone id's bytes (PushID(int) would cut it to 32 bits).
void push_phone_id(const std::uint64_t& phone_id) {
  const char* bytes = reinterpret_cast<const char*>(&phone_id);
  ImGui::PushID(bytes, bytes + sizeof phone_id);
}

void text_in_colour(const ImVec4& colour, const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  // Slider values can end in "%", which a printf-style text call would take for a format.
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

// The nickname as the toolkit holds it (stand-ins for characters beyond 16 bits); every edit
// goes back to the view and the store with the real characters. Escape leaves the field and
// keeps what was typed (every keystroke is already stored).
void nickname_field(SettingsStore& store, std::uint64_t phone_id, SingerView& view,
                    FontLibrary& library, std::string& edit) {
  // The buffer held other texts since the last frame, so the name is put into it anew. A false
  // result makes the field read-only and blocks the write below.
  const bool editable = library.shown(view.name, edit);
  // Must be computed in the same ID scope and from the same label as the input field, or the two
  // ids differ.
  const ImGuiID id = ImGui::GetID("##nickname");
  // Runs before the field does, because ImGui's own Escape handling would put back the text from
  // before the edit.
  if (ImGui::GetActiveID() == id && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
    ImGui::ClearActiveID();
  }
  // Right-to-left names are edited in their logical order but read in their visual one: the
  // field's own text is hidden and the visual form drawn over it while it is not being edited.
  const std::string* visual = ImGui::GetActiveID() == id ? nullptr : library.reordered(view.name);
  // The same pointer decides the pop below, so a click that activates the field during this call
  // cannot unbalance the colour stack.
  if (visual != nullptr) ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
  ImGui::SetNextItemWidth(kNicknameWidth);
  const bool changed = ImGui::InputTextWithHint("##nickname", "Nickname", &edit,
                                                editable ? 0 : ImGuiInputTextFlags_ReadOnly);
  if (visual != nullptr) {
    // Popped before the overlay is drawn, or GetColorU32 would return the transparent colour.
    ImGui::PopStyleColor();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec4 clip(min.x + padding.x, min.y, max.x - padding.x, max.y);
    ImGui::GetWindowDrawList()->AddText(
        ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(min.x + padding.x, min.y + padding.y),
        ImGui::GetColorU32(ImGuiCol_Text), visual->c_str(), visual->c_str() + visual->size(), 0.0f,
        &clip);
  }
  if (changed && editable) {
    // The view needs the new name as well as the store: the singer list reads the stored nickname
    // only when it creates a view.
    library.toolkit_text().from_toolkit(edit, view.name);
    std::lock_guard lock(store.mutex());
    store.set(nick_key(phone_id), view.name);
  }
}

// Which phone this is: its address and identity.
void phone_tooltip(SingerSlot& slot, std::uint64_t phone_id, std::string& text) {
  text.assign("Address ");
  text += slot.address.get();
  text += "\nPhone id ";
  text += phone_hex(phone_id);
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text.c_str());
  ImGui::EndTooltip();
}

// Over the empty meter track: the voice is below the noise filter's threshold and muted.
void gate_shut_note(ImFont* small) {
  // Takes the rectangle of the last submitted item, so this must be called right after
  // level_meter.
  const ImVec2 meter_min = ImGui::GetItemRectMin();
  const ImVec2 meter_max = ImGui::GetItemRectMax();
  // Pushed before measuring, so that the size used for centring is that of the small font.
  ImGui::PushFont(small);
  const ImVec2 size = ImGui::CalcTextSize(kGateShutNote);
  const ImVec2 at(meter_min.x + (meter_max.x - meter_min.x - size.x) / 2.0f,
                  meter_min.y + (meter_max.y - meter_min.y - size.y) / 2.0f);
  ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(weak_text_colour()), kGateShutNote);
  ImGui::PopFont();
}

}  // namespace

void centre_in_row(float row_top, float row_height, float item_height) {
  // A 10-point item in a 24-point row starts 7 points below the row's top.
  ImGui::SetCursorPosY(row_top + (row_height - item_height) / 2.0f);
}

void status_dot(Rgba8 colour) {
  // Read before Dummy, which reserves the space and moves the cursor on.
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kDotSize, kDotSize));
  const ImVec2 centre(top_left.x + kDotSize / 2.0f, top_left.y + kDotSize / 2.0f);
  ImGui::GetWindowDrawList()->AddCircleFilled(centre, kDotSize / 2.0f, to_imgui(colour));
}

void level_meter(float level_db) {
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(kMeterWidth, kMeterHeight));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 bottom_right(top_left.x + kMeterWidth, top_left.y + kMeterHeight);
  draw->AddRectFilled(top_left, bottom_right, ImGui::GetColorU32(ImGuiCol_FrameBg),
                      kMeterRounding);
  // A meter_fill of 0.5 covers 80 of the 160 points.
  const float filled = meter_fill(level_db) * kMeterWidth;
  if (filled > 0.0f) {
    draw->AddRectFilled(top_left, ImVec2(top_left.x + filled, bottom_right.y),
                        to_imgui(meter_colour(level_db)), kMeterRounding);
  }
}

void setting_slider(SettingsStore& store, std::uint64_t phone_id, const SliderSetting& setting,
                    std::atomic<float>& cell, bool enabled, std::string& text) {
  // All sliders share the label "##slider"; the field name keeps their ids apart within one phone.
  ImGui::PushID(setting.field);
  ImGui::BeginDisabled(!enabled);
  float w = cell.load(std::memory_order_relaxed);

  ImGui::TextUnformatted(setting.label);
  value_text(text, w, setting.display_factor, setting.suffix);
  const float value_width = ImGui::CalcTextSize(text.c_str()).x;
  // Starts the value one text width before the content edge, so values of different lengths end at
  // the same place.
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - value_width);
  text_in_colour(weak_text_colour(), text.c_str());

  // The slider works in the units its value text shows, so that a typed value (Ctrl+click,
  // double-click, Enter or Tab) means what the user reads.
  const double factor = setting.display_factor;
  // With a factor of 100, a stored 0.75 is edited as 75, and a typed 80 is stored as 0.8.
  double working = w * factor;
  const double min = setting.min * factor;
  const double max = setting.max * factor;
  ImGui::SetNextItemWidth(kSliderLength);
  const ImGuiID id = ImGui::GetID("##slider");
  // The slider shows no text of its own; the format is there for typing a value.
  const bool typing = ImGui::TempInputIsActive(id);
  if (!typing) ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
  // A double-click asks for a typed value as Ctrl+click does.
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  // The slider is not submitted yet, so its rectangle is tested by hand. This test knows nothing
  // of the disabled state, hence the check of enabled.
  const bool double_clicked =
      enabled && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) &&
      ImGui::IsMouseHoveringRect(top_left, ImVec2(top_left.x + kSliderLength,
                                                  top_left.y + ImGui::GetFrameHeight()));
  ImGuiIO& io = ImGui::GetIO();
  // Kept so that widgets drawn later in the frame see the real key state again.
  const bool ctrl = io.KeyCtrl;
  if (double_clicked) io.KeyCtrl = true;
  // The format has no decimals, but dragging is not rounded to it; typed values are clamped to the
  // range too.
  const bool changed = ImGui::SliderScalar(
      "##slider", ImGuiDataType_Double, &working, &min, &max, "%.0f",
      ImGuiSliderFlags_NoRoundToFormat | ImGuiSliderFlags_AlwaysClamp);
  io.KeyCtrl = ctrl;
  if (!typing) ImGui::PopStyleColor();
  // A NaN passes a range clamp, as comparisons with it are false, so it is stopped here before it
  // reaches the cell or the store.
  if (changed && std::isfinite(working)) {
    w = static_cast<float>(working / factor);
    cell.store(w, std::memory_order_relaxed);
    // The lock covers only the store; the cell is written without it.
    std::lock_guard lock(store.mutex());
    store_setting(store, phone_id, setting.field, w);
  }
  ImGui::EndDisabled();
  ImGui::PopID();
}

void setting_checkbox(SettingsStore& store, std::uint64_t phone_id, const char* label,
                      std::atomic<float>& cell, const char* field) {
  // Switches are kept as floats like the other settings: 1 is on, 0 is off, and 0.5 itself counts
  // as off.
  bool ticked = cell.load(std::memory_order_relaxed) > 0.5f;
  if (ImGui::Checkbox(label, &ticked)) {
    const float value = ticked ? 1.0f : 0.0f;
    cell.store(value, std::memory_order_relaxed);
    std::lock_guard lock(store.mutex());
    store_setting(store, phone_id, field, value);
  }
}

void phone_block(SettingsStore& store, SingerSlot& slot, std::uint64_t phone_id,
                 SingerView& view, FontLibrary& library, std::string& text) {
  const FontSet& fonts = library.fonts();
  push_phone_id(phone_id);

  const float row_top = ImGui::GetCursorPosY();
  const float row_height = ImGui::GetFrameHeight();
  centre_in_row(row_top, row_height, 10.0f);
  status_dot(kGreen);
  ImGui::SameLine();
  // SameLine returns to the height of the lowered dot, so the row's top is set again.
  ImGui::SetCursorPosY(row_top);
  nickname_field(store, phone_id, view, library, text);
  // Asks about the last item, so it must directly follow the nickname field. The tooltip may reuse
  // the buffer because an edited name is already in the view.
  if (ImGui::IsItemHovered()) phone_tooltip(slot, phone_id, text);
  ImGui::SameLine();
  centre_in_row(row_top, row_height, kMeterHeight);
  level_meter(view.meter_db);
  if (slot.gate_shut.load(std::memory_order_relaxed)) gate_shut_note(fonts.small);
  ImGui::SameLine();
  ImGui::SetCursorPosY(row_top);
  // ImGui takes the id from "###expand" alone, so the button stays the same widget when its label
  // changes.
  if (ImGui::Button(view.expanded ? "Hide###expand" : "Show###expand")) {
    view.expanded = !view.expanded;
  }

  // Loaded once, so that the text and its colour agree even if the counter changes meanwhile.
  const std::uint64_t dropouts = slot.dropouts_per_second.load(std::memory_order_relaxed);
  panel_statistics_text(text, slot.queued_ms.load(std::memory_order_relaxed), dropouts);
  ImGui::PushFont(fonts.small);
  text_in_colour(dropouts != 0 ? to_imgui_vec(kOrange) : weak_text_colour(), text.c_str());
  ImGui::PopFont();

  if (view.expanded) {
    VoiceSettings& settings = slot.settings;
    // Read before the checkbox is drawn, so a click on it enables or disables the threshold slider
    // from the next frame.
    const bool gate_enabled = settings.gateOn.load(std::memory_order_relaxed) > 0.5f;
    setting_slider(store, phone_id, kVolume, settings.volume, true, text);
    setting_slider(store, phone_id, kLevel, settings.level, true, text);
    setting_checkbox(store, phone_id, kGateOnLabel, settings.gateOn, "gateOn");
    setting_slider(store, phone_id, kGate, settings.gate, gate_enabled, text);
    setting_slider(store, phone_id, kReverb, settings.reverb, true, text);
    setting_checkbox(store, phone_id, kLowCutLabel, settings.lowCut, "lowCut");
  }
  ImGui::Separator();
  // Closes the scope from push_phone_id; a return added above would have to pop it too.
  ImGui::PopID();
}

}  // namespace corvella::ui
