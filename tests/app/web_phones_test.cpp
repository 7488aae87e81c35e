#include "app/web_phones.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "scratch_store.h"
#include "singer/phone_settings.h"

namespace corvella {
namespace {

TEST(WebPhones, ThePageNameIsTheNicknameOnlyWhenThereIsNone) {
  const struct {
    const char* what;
    std::optional<nlohmann::json> stored;
    nlohmann::json expected;
    bool adopted;
  } cases[] = {
      {"no nickname", std::nullopt, "Anna", true},
      {"a nickname", "Singer One", "Singer One", false},
      {"an empty nickname (cleared in the window)", "", "", false},
      {"a number, which names nobody", 7, "Anna", true},
  };
  for (const auto& c : cases) {
    testing::ScratchStore scratch;
    if (c.stored) scratch.set(nick_key(0xabc), *c.stored);
    EXPECT_EQ(adopt_page_name(scratch.store(), 0xabc, "Anna", false), c.adopted) << c.what;
    EXPECT_EQ(scratch.get(nick_key(0xabc)), c.expected) << c.what;
  }
  // Headless: nothing else saves, so the name is written at once.
  testing::ScratchStore scratch;
  ASSERT_TRUE(adopt_page_name(scratch.store(), 0x1f, "Bo", true));
  std::ifstream file(scratch.store().path());
  EXPECT_EQ(nlohmann::json::parse(file), (nlohmann::json{{"nick.1f", "Bo"}}));
}

TEST(WebPhones, OnUnlessSwitchedOffWithFalse) {
  const struct {
    std::optional<nlohmann::json> stored;
    bool enabled;
  } cases[] = {{std::nullopt, true}, {true, true}, {false, false}, {"false", true}, {0, true}};
  for (const auto& c : cases) {
    testing::ScratchStore scratch;
    if (c.stored) scratch.set("webPhones", *c.stored);
    EXPECT_EQ(web_phones_enabled(scratch.store()), c.enabled) << (c.stored ? c.stored->dump() : "-");
  }
}

TEST(WebPhones, HeadlessLinesAreTheAddressThenTheCode) {
  EXPECT_EQ(web_phones_lines({}), "");
  WebPhones phones{"https://10.0.0.5:50506/", make_qr_code("https://10.0.0.5:50506/")};
  const std::string lines = web_phones_lines(phones);
  const std::string first = "browser phones: open https://10.0.0.5:50506/ or scan this code\n";
  ASSERT_EQ(lines.substr(0, first.size()), first);
  EXPECT_EQ(lines.substr(first.size()), qr_code_text(*phones.qr));
}

}  // namespace
}  // namespace corvella
