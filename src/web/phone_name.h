// A text message from the page names its phone: {"phone": "<hex id>", "name": "<text>"}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvella {

constexpr std::size_t kMaxPhoneNameBytes = 128;

struct PhoneName {
  std::uint64_t phone_id = 0;
  std::string name;
};

// The phone and its name, or none when the text is not such a message: not JSON, a field
// missing or not a string, an id that is not 1 to 16 hexadecimal digits or is 0, a name empty
// or longer than kMaxPhoneNameBytes.
std::optional<PhoneName> parse_phone_name(std::string_view text);

}  // namespace corvella
