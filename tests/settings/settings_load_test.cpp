// Where the store lives and what it makes of the file it finds there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings_store.h"
#include "settings_test_support.h"

namespace corvella {
namespace {

using nlohmann::json;
using testing::ScratchDir;
using testing::write_file;

// A variable missing from the map is unset, which is different from one present with an empty
// value; the cases cover both.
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
    // The lookup stands in for the process environment, so the cases need no setenv and can't
    // affect other tests. An unset name gives nullopt, an empty one gives "".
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

// The surrounding object counts as a level of its own, so nested_arrays(127) is 128 levels deep
// and still loads, while nested_arrays(128) is one too deep.
std::string nested_arrays(int levels) {
  return "{\"deep\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// Loading is all or nothing: one flaw anywhere in the text leaves an empty store, not the members
// read before it. Numbers beyond the double range are the exception and become null while the rest
// is kept.
TEST(SettingsLoad, KeepsOnlyASingleWellFormedObject) {
  // Made with object() because a default json is null and would be dumped as "null" instead of
  // "{}".
  const json empty = json::object();
  // The texts with a NUL inside are given their length, since a string built from the bare literal
  // would stop at the NUL: 7 + 1 + 7 = 15 for the two objects.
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
      {"numbers beyond double read as null, the rest loads",
       R"({"dev.ff.volume":1e400,"nick.ff":"Ann","dev.ff.gate":-1E+999,"a":[1,2e308]})",
       {{"dev.ff.volume", nullptr}, {"nick.ff", "Ann"}, {"dev.ff.gate", nullptr},
        {"a", {1, nullptr}}}},
      {"tiny numbers are zero", R"({"a":1e-400})", {{"a", 0.0}}},
      {"beyond double and malformed", R"({"a":1e400,})", empty},
      {"NUL then text", std::string("{\"a\":1}\0{\"b\":2}", 15), empty},
      {"NUL inside a string", std::string("{\"a\":\"x\0y\"}", 11), empty},
      {"form feed is not white space", "\f{}", empty},
      {"not json", "overlay=false", empty},
      {"empty file", "", empty},
  };
  for (const LoadCase& c : cases) {
    ScratchDir dir;
    const auto path = dir.path() / "settings.json";
    write_file(path, c.file);
    SettingsStore store(path);
    // Comparing the dumped text also checks number types, which json equality lets pass: 0 and 0.0
    // are equal as values but are written differently.
    EXPECT_EQ(store.serialise(), c.expected.dump(2)) << c.name;
    // Loading never counts as a change here, even when the file was refused, so the store has
    // nothing to save until a set().
    EXPECT_FALSE(store.dirty()) << c.name;
  }
}

TEST(SettingsLoad, UnreadableFileGivesAnEmptyStore) {
  ScratchDir dir;
  // The parent directory is missing as well as the file; the constructor must cope with that and
  // not throw.
  SettingsStore missing(dir.path() / "nowhere" / "settings.json");
  EXPECT_EQ(missing.serialise(), "{}");

  const auto directory = dir.path() / "settings.json";
  std::filesystem::create_directory(directory);
  SettingsStore is_directory(directory);
  EXPECT_EQ(is_directory.serialise(), "{}");
}

// A file that could not be used stays untouched until the first save, which keeps it beside
// settings.json under the first free name of settings.json.bad, .bad.2, ... (an older copy is
// never replaced) and says so once.
TEST(SettingsLoad, UnusableFileIsKeptBesideItBeforeTheFirstSave) {
  struct Case {
    const char* name;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"not an object", "[1,2]"},
      {"cut short", "{\"nick.1\":\"Ann\","},
      {"NUL then text", std::string("{}\0{\"a\":1}", 11)},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const auto path = dir.path() / "settings.json";
    const auto older = dir.path() / "settings.json.bad";
    const auto kept = dir.path() / "settings.json.bad.2";
    // The first name is already taken, so the file must be kept under the second one,
    // settings.json.bad.2.
    write_file(older, "an older unreadable file");
    write_file(path, c.file);
    SettingsStore store(path);
    EXPECT_EQ(store.serialise(), "{}") << c.name;
    // Read before the first set(), which shows that the constructor alone doesn't move or rewrite
    // the file.
    EXPECT_EQ(testing::read_file(path), c.file) << c.name;
    store.set("overlay", true);
    ::testing::internal::CaptureStderr();
    store.save(true);
    // The second save meets a file the store wrote itself, so it must replace it without keeping
    // another copy or repeating the message.
    store.set("overlay", false);
    store.save(true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Settings file " + path.string() + " could not be read; kept it as " +
                  kept.string() + "\n")
        << c.name;
    EXPECT_EQ(testing::read_file(kept), c.file) << c.name;
    EXPECT_EQ(testing::read_file(older), "an older unreadable file") << c.name;
    EXPECT_EQ(testing::read_file(path), "{\n  \"overlay\": false\n}") << c.name;
  }
}

// With every name for a kept copy taken, the unreadable file stays where it is and nothing is
// saved over it: no copy of the user's data is ever lost. Said once.
TEST(SettingsLoad, WhenEveryKeptCopyIsTakenTheFileIsNotSavedOver) {
  ScratchDir dir;
  const auto path = dir.path() / "settings.json";
  std::vector<std::filesystem::path> copies = {dir.path() / "settings.json.bad"};
  // With the plain .bad name this makes nine files, .bad and .bad.2 to .bad.9, which are all the
  // names the store may use.
  for (int copy = 2; copy <= 9; ++copy) {
    copies.push_back(dir.path() / ("settings.json.bad." + std::to_string(copy)));
  }
  // Each copy holds its own name, so an overwritten or swapped copy shows up in the check at the
  // end.
  for (const auto& copy : copies) write_file(copy, copy.filename().string());
  write_file(path, "not json");
  SettingsStore store(path);
  store.set("overlay", true);
  ::testing::internal::CaptureStderr();
  store.save(true);
  store.save(true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Settings file " + path.string() +
                " could not be read and 9 earlier copies are kept beside it; settings are not "
                "saved over it\n");
  // Nothing reached the disk, so the change still counts as unsaved after both calls.
  EXPECT_TRUE(store.dirty());
  EXPECT_EQ(testing::read_file(path), "not json");
  for (const auto& copy : copies) EXPECT_EQ(testing::read_file(copy), copy.filename().string());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json.bad.10"));
}

TEST(SettingsLoad, NothingToKeepForAMissingFileOrOneThatLoaded) {
  // An empty optional means that no file is written at all; "{}" is a file that loads but holds no
  // settings.
  for (const std::optional<std::string>& file : {std::optional<std::string>{},
                                                std::optional<std::string>{"{}"}}) {
    ScratchDir dir;
    const auto path = dir.path() / "settings.json";
    if (file) write_file(path, *file);
    SettingsStore store(path);
    store.set("overlay", true);
    ::testing::internal::CaptureStderr();
    store.save(true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.json.bad"));
  }
}

// Only a regular file of at most 16 MiB is read: a FIFO must not block, a device must not be
// read without end, and a larger file is unreadable with one line.
TEST(SettingsLoad, ReadsOnlyARegularFileOfAtMost16MiB) {
  ScratchDir dir;
  // Each special file sits in a directory of its own so that the path can still end in
  // settings.json.
  const auto fifo = dir.path() / "fifo" / "settings.json";
  std::filesystem::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto device = dir.path() / "device" / "settings.json";
  std::filesystem::create_directories(device.parent_path());
  std::filesystem::create_symlink("/dev/zero", device);
  ::testing::internal::CaptureStderr();
  for (const auto& path : {fifo, device}) {
    SettingsStore store(path);
    EXPECT_EQ(store.serialise(), "{}") << path;
    store.set("overlay", true);
    store.save(true);  // replaces the FIFO or the link, never what the link points at
    EXPECT_EQ(testing::read_file(path), "{\n  \"overlay\": true\n}") << path;
  }
  // Neither loading nor saving says anything here: a FIFO or a device is replaced without being
  // announced as a kept copy.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const auto large = dir.path() / "large" / "settings.json";
  // The object is 7 bytes, so this padding brings the file to 16 MiB - 1, and the two extra spaces
  // further down bring it to 16 MiB + 1.
  const std::string padding((std::size_t{16} << 20) - 8, ' ');
  write_file(large, "{\"a\":1}" + padding);  // 16 MiB - 1 byte: read
  EXPECT_EQ(SettingsStore(large).get("a"), json(1));
  write_file(large, "{\"a\":1}" + padding + "  ");  // 16 MiB + 1 byte: not read
  ::testing::internal::CaptureStderr();
  SettingsStore store(large);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Settings file " + large.string() + " is larger than 16 MiB and was not read\n");
  EXPECT_EQ(store.serialise(), "{}");
  store.set("overlay", true);
  ::testing::internal::CaptureStderr();
  // The message about the kept copy is captured only to keep it out of the test output; the size
  // check below shows that the whole file was kept.
  store.save(true);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::filesystem::file_size(large.string() + ".bad"), (std::size_t{16} << 20) + 1);
}

// Every number beyond the double range costs a parse of the whole text, within a bound: a file
// made of many of them in a lot of padding reads as unreadable rather than taking minutes.
TEST(SettingsLoad, ManyNumbersBeyondDoubleInALargeFileAreUnreadable) {
  ScratchDir dir;
  const auto path = dir.path() / "settings.json";
  std::string many = "{\"a\":[";
  // Each number alone would be read as null, and the text is well formed, so only their number
  // together with the 1 MiB of padding makes the file unreadable.
  for (int i = 0; i < 40; ++i) many += "1e400,";
  // The final 0 follows the last comma; without it the trailing comma would be the reason for the
  // refusal.
  many += "0]}" + std::string(std::size_t{1} << 20, ' ');
  write_file(path, many);
  // The clock covers the load as well as the check. The 20 seconds are a wide margin, meant to
  // catch time that grows with every such number and not to measure speed.
  const auto before = std::chrono::steady_clock::now();
  SettingsStore store(path);
  EXPECT_EQ(store.serialise(), "{}");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  // Three of them in a small file are no trouble.
  write_file(path, R"({"a":[1e400,1e401,1e402],"b":2})");
  EXPECT_EQ(SettingsStore(path).get("b"), json(2));
}

TEST(SettingsLoad, NothingIsPrinted) {
  ScratchDir dir;
  const auto path = dir.path() / "settings.json";
  write_file(path, "{\"a\":");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The text is cut short, so loading fails, yet the constructor stays silent; the notice about an
  // unusable file comes with the first save.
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
  // A key that isn't stored gives nullopt, which callers can tell from a stored null.
  EXPECT_EQ(store.get("nick.1"), std::nullopt);

  store.set("nick.ff", "");
  // A value may be replaced by one of another type, here a boolean by a number; the store holds
  // plain JSON and keeps no type per key.
  store.set("dev.ff.gateOn", 0.0);
  EXPECT_TRUE(store.dirty());
  EXPECT_EQ(store.get("nick.ff"), json(""));
  store.save(true);

  // A second store reads the same path, so these checks see what was written to disk. future.key
  // was never asked for or set, and it must survive the rewrite.
  SettingsStore reloaded(path);
  EXPECT_EQ(reloaded.get("nick.ff"), json(""));
  EXPECT_EQ(reloaded.get("dev.ff.gateOn"), json(0.0));
  EXPECT_EQ(reloaded.get("future.key"), json::parse(R"({"x":[true]})"));
}

TEST(SettingsStoreMap, ASwitchIsOnUnlessStoredAsExactlyFalse) {
  ScratchDir dir;
  const auto path = dir.path() / "settings.json";
  // The text "false", the number 0, null and a list holding false all count as on, as does a
  // missing key, so a damaged value can't turn a switch off.
  write_file(path, R"({"off":false,"on":true,"text":"false","zero":0,"null":null,"list":[false]})");
  SettingsStore store(path);
  const std::pair<const char*, bool> cases[] = {
      {"off", false}, {"on", true},   {"text", true},   {"zero", true},
      {"null", true}, {"list", true}, {"missing", true},
  };
  for (const auto& [key, on] : cases) EXPECT_EQ(store.switch_is_on(key), on) << key;
  store.set("on", false);
  store.set("off", true);
  // The new values apply as soon as they are set, with no save in between.
  EXPECT_FALSE(store.switch_is_on("on"));
  EXPECT_TRUE(store.switch_is_on("off"));
}

}  // namespace
}  // namespace corvella
