/*
 * Parses JSON without exceptions and returns an id and name only when both pass their checks.
 */
#include "phone_name.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace corvella {

namespace {

std::optional<std::uint64_t> parse_phone_hex(std::string_view text) {
  std::uint64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops at the first character that is not a hex digit, so "12g" parses as 0x12 and
  // only the end pointer check rejects it.
  if (text.empty() || text.size() > 16 || result.ec != std::errc() ||
      result.ptr != text.data() + text.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<PhoneName> parse_phone_name(std::string_view text) {
  // With exceptions off, bad JSON gives a discarded value, which is_object() then rejects.
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("phone") || !message["phone"].is_string() ||
      !message.contains("name") || !message["name"].is_string()) {
    return std::nullopt;
  }
  const auto phone_id = parse_phone_hex(message["phone"].get_ref<const std::string&>());
  // Not const, so that the name can be moved out below.
  auto& name = message["name"].get_ref<std::string&>();
  if (!phone_id || name.empty() || name.size() > kMaxPhoneNameBytes) {
    return std::nullopt;
  }
  return PhoneName{*phone_id, std::move(name)};
}

}  // namespace corvella
