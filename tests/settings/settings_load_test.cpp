// Where the store lives and what it makes of the file it finds there.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings_store.h"
#include "settings_test_support.h"

namespace corvella {
namespace {

using nlohmann::json;
using testing::ScratchDir;
using testing::write_file;

struct LocationCase {
  std::map<std::string, std::string> environment;
  std::string expected;
};

TEST(SettingsLocation, FollowsXdgThenHomeThenCurrentDirectory) {
  const std::vector<LocationCase> cases = {
      {{{"XDG_CONFIG_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/corvella/settings.json"},
      {{{"XDG_CONFIG_HOME", "rel/cfg"}}, "rel/cfg/corvella/settings.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/corvella/settings.json"},
      {{{"HOME", "/home/u"}}, "/home/u/.config/corvella/settings.json"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", ""}}, "./corvella/settings.json"},
      {{}, "./corvella/settings.json"},
  };
  for (const LocationCase& c : cases) {
    const auto lookup = [&c](const char* name) -> std::optional<std::string> {
      const auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(SettingsStore::default_path(lookup), c.expected);
  }
}

struct LoadCase {
  const char* name;
  std::string file;
  json expected;  // the whole map after loading
};

std::string nested_arrays(int levels) {
  return "{\"deep\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(SettingsLoad, KeepsOnlyASingleWellFormedObject) {
  const json empty = json::object();
  const std::vector<LoadCase> cases = {
      {"plain object",
       R"({"overlay":false,"dev.ff.volume":3})",
       {{"overlay", false}, {"dev.ff.volume", 3}}},
      {"white space around", " \t\r\n{\"a\":1}\n\r\t ", {{"a", 1}}},
      {"empty object", "{}", empty},
      {"later duplicate wins", R"({"a":1,"b":2,"a":"x"})", {{"a", "x"}, {"b", 2}}},
      {"any member values",
       R"({"n":null,"o":{"k":[1,2.5,"s"]}})",
       {{"n", nullptr}, {"o", {{"k", {1, 2.5, "s"}}}}}},
      {"utf-8 and escapes",
       "{\"nick.1\":\"Zo\xC3\xAB \\\"\\u00e9\\\"\"}",
       {{"nick.1", "Zo\xC3\xAB \"\xC3\xA9\""}}},
      {"128 levels", nested_arrays(127), json::parse(nested_arrays(127))},
      {"129 levels", nested_arrays(128), empty},
      {"far too deep", nested_arrays(200000), empty},
      {"array at the top", "[]", empty},
      {"number at the top", "3", empty},
      {"string at the top", "\"{}\"", empty},
      {"text after the object", R"({"a":1} x)", empty},
      {"second object", R"({"a":1}{"b":2})", empty},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}", empty},
      {"invalid utf-8 in a string", "{\"nick.1\":\"\xFF\"}", empty},
      {"invalid utf-8 in a key", "{\"\xC3\":1}", empty},
      {"lone surrogate escape", R"({"a":"\ud800"})", empty},
      {"comment", "{/* c */\"a\":1}", empty},
      {"trailing comma", R"({"a":1,})", empty},
      {"number beyond double", R"({"a":1e400})", empty},
      {"form feed is not white space", "\f{}", empty},
      {"not json", "overlay=false", empty},
      {"empty file", "", empty},
  };
  for (const LoadCase& c : cases) {
    ScratchDir dir;
    const auto path = dir.path() / "settings.json";
    write_file(path, c.file);
    SettingsStore store(path);
    EXPECT_EQ(store.serialise(), c.expected.dump(2)) << c.name;
    EXPECT_FALSE(store.dirty()) << c.name;
  }
}

TEST(SettingsLoad, UnreadableFileGivesAnEmptyStore) {
  ScratchDir dir;
  SettingsStore missing(dir.path() / "nowhere" / "settings.json");
  EXPECT_EQ(missing.serialise(), "{}");

  const auto directory = dir.path() / "settings.json";
  std::filesystem::create_directory(directory);
  SettingsStore is_directory(directory);
  EXPECT_EQ(is_directory.serialise(), "{}");
}

TEST(SettingsLoad, MalformedFileStaysOnDiskUntilTheNextSave) {
  ScratchDir dir;
  const auto path = dir.path() / "settings.json";
  write_file(path, "[1,2]");
  SettingsStore store(path);
  EXPECT_EQ(testing::read_file(path), "[1,2]");
  store.set("overlay", true);
  store.save(true);
  EXPECT_EQ(testing::read_file(path), "{\n  \"overlay\": true\n}");
}

TEST(SettingsLoad, NothingIsPrinted) {
  ScratchDir dir;
  const auto path = dir.path() / "settings.json";
  write_file(path, "{\"a\":");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  SettingsStore store(path);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SettingsStoreMap, GetSetReplaceAndUnknownKeysSurvive) {
  ScratchDir dir;
  const auto path = dir.path() / "settings.json";
  write_file(path, R"({"future.key":{"x":[true]},"nick.ff":"Ann","dev.ff.gateOn":true})");
  SettingsStore store(path);

  EXPECT_EQ(store.get("nick.ff"), json("Ann"));
  EXPECT_EQ(store.get("dev.ff.gateOn"), json(true));
  EXPECT_EQ(store.get("nick.1"), std::nullopt);

  store.set("nick.ff", "");
  store.set("dev.ff.gateOn", 0.0);
  EXPECT_TRUE(store.dirty());
  EXPECT_EQ(store.get("nick.ff"), json(""));
  store.save(true);

  SettingsStore reloaded(path);
  EXPECT_EQ(reloaded.get("nick.ff"), json(""));
  EXPECT_EQ(reloaded.get("dev.ff.gateOn"), json(0.0));
  EXPECT_EQ(reloaded.get("future.key"), json::parse(R"({"x":[true]})"));
}

}  // namespace
}  // namespace corvella
