#include "phone_panel.h"

#include <imgui_stdlib.h>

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

constexpr SliderSpec kVolume{"Voice volume", "volume", 1.0f, -12.0, 36.0, "dB"};
constexpr SliderSpec kLevel{"Auto-level (sing from farther away)", "level", 100.0f, 0.0, 1.0, "%"};
constexpr SliderSpec kGate{"Noise filter threshold (mutes everything below)", "gate", 1.0f, -80.0,
                           -20.0, "dB"};
constexpr SliderSpec kReverb{"Reverb", "reverb", 1.0f, 0.0, 100.0, "%"};
constexpr const char* kGateOnLabel = "Noise filter: mute breaths, room noise & phone taps";
constexpr const char* kLowCutLabel = "Cut thumps, taps & breath pops (low cut 110 Hz)";

// Pushes an ImGui identity made of the phone id's bytes (PushID(int) would cut it to 32 bits).
void push_phone_id(const std::uint64_t& phone_id) {
  const char* bytes = reinterpret_cast<const char*>(&phone_id);
  ImGui::PushID(bytes, bytes + sizeof phone_id);
}

void text_in_colour(const ImVec4& colour, const char* text) {
  ImGui::PushStyleColor(ImGuiCol_Text, colour);
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

}  // namespace

void centre_in_row(float row_top, float row_height, float item_height) {
  ImGui::SetCursorPosY(row_top + (row_height - item_height) / 2.0f);
}

void status_dot(Rgba8 colour) {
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
  const float filled = meter_fill(level_db) * kMeterWidth;
  if (filled > 0.0f) {
    draw->AddRectFilled(top_left, ImVec2(top_left.x + filled, bottom_right.y),
                        to_imgui(meter_colour(level_db)), kMeterRounding);
  }
}

void setting_slider(SettingsStore& store, std::uint64_t phone_id, const SliderSpec& spec,
                    std::atomic<float>& cell, bool enabled, std::string& text) {
  ImGui::PushID(spec.field);
  ImGui::BeginDisabled(!enabled);
  float w = cell.load(std::memory_order_relaxed);

  ImGui::TextUnformatted(spec.label);
  value_text(text, w, spec.display_factor, spec.suffix);
  const float value_width = ImGui::CalcTextSize(text.c_str()).x;
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - value_width);
  text_in_colour(weak_text_colour(), text.c_str());

  double working = w;
  ImGui::SetNextItemWidth(kSliderLength);
  const bool changed = ImGui::SliderScalar(
      "##slider", ImGuiDataType_Double, &working, &spec.min, &spec.max, "",
      ImGuiSliderFlags_NoInput | ImGuiSliderFlags_NoRoundToFormat);
  if (changed) {
    w = static_cast<float>(working);
    cell.store(w, std::memory_order_relaxed);
    std::lock_guard lock(store.mutex());
    store_setting(store, phone_id, spec.field, w);
  }
  ImGui::EndDisabled();
  ImGui::PopID();
}

void setting_checkbox(SettingsStore& store, std::uint64_t phone_id, const char* label,
                      std::atomic<float>& cell, const char* field) {
  bool ticked = cell.load(std::memory_order_relaxed) > 0.5f;
  if (ImGui::Checkbox(label, &ticked)) {
    const float value = ticked ? 1.0f : 0.0f;
    cell.store(value, std::memory_order_relaxed);
    std::lock_guard lock(store.mutex());
    store_setting(store, phone_id, field, value);
  }
}

void phone_block(SettingsStore& store, SingerSlot& slot, std::uint64_t phone_id,
                 SingerView& view, const FontSet& fonts, std::string& text) {
  push_phone_id(phone_id);

  const float row_top = ImGui::GetCursorPosY();
  const float row_height = ImGui::GetFrameHeight();
  centre_in_row(row_top, row_height, 10.0f);
  status_dot(kGreen);
  ImGui::SameLine();
  ImGui::SetCursorPosY(row_top);
  ImGui::SetNextItemWidth(kNicknameWidth);
  if (ImGui::InputTextWithHint("##nickname", "Nickname", &view.name)) {
    std::lock_guard lock(store.mutex());
    store.set(nick_key(phone_id), view.name);
  }
  ImGui::SameLine();
  centre_in_row(row_top, row_height, kMeterHeight);
  level_meter(view.meter_db);
  ImGui::SameLine();
  ImGui::SetCursorPosY(row_top);
  if (ImGui::Button(view.expanded ? "Hide###expand" : "Show###expand")) {
    view.expanded = !view.expanded;
  }

  const std::uint64_t dropouts = slot.dropouts_per_second.load(std::memory_order_relaxed);
  panel_statistics_text(text, slot.queued_ms.load(std::memory_order_relaxed), dropouts);
  ImGui::PushFont(fonts.small);
  text_in_colour(dropouts != 0 ? to_imgui_vec(kOrange) : weak_text_colour(), text.c_str());
  ImGui::PopFont();

  if (view.expanded) {
    VoiceSettings& settings = slot.settings;
    const bool gate_enabled = settings.gateOn.load(std::memory_order_relaxed) > 0.5f;
    setting_slider(store, phone_id, kVolume, settings.volume, true, text);
    setting_slider(store, phone_id, kLevel, settings.level, true, text);
    setting_checkbox(store, phone_id, kGateOnLabel, settings.gateOn, "gateOn");
    setting_slider(store, phone_id, kGate, settings.gate, gate_enabled, text);
    setting_slider(store, phone_id, kReverb, settings.reverb, true, text);
    setting_checkbox(store, phone_id, kLowCutLabel, settings.lowCut, "lowCut");
  }
  ImGui::Separator();
  ImGui::PopID();
}

}  // namespace corvella::ui
