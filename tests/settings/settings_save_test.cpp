// The written form, the once-a-second throttle and saving when the disk says no.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "settings/settings_store.h"
#include "settings_test_support.h"

namespace corvella {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ManualClock;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

// A setting as the panel stores it: the 32-bit value widened, or null when not finite.
json widened(float value) { return std::isfinite(value) ? json(double{value}) : json(nullptr); }

TEST(SettingsWrittenForm, EmptyStoreIsTwoBraces) {
  ScratchDir dir;
  SettingsStore store(dir.path() / "settings.json");
  EXPECT_EQ(store.serialise(), "{}");
}

// The keys are set out of order and come out sorted by unsigned byte value: "Z" (0x5A) before "d"
// (0x64), and the lead byte 0xC3 after both.
TEST(SettingsWrittenForm, MembersInByteOrderWithTwoSpaceIndent) {
  ScratchDir dir;
  const auto path = dir.path() / "corvella" / "settings.json";
  SettingsStore store(path);
  store.set("overlay", false);
  store.set("nick.ff", "Zo\xC3\xAB \"the\" \\ voice\t\x01\n/\xE2\x86\x92");
  store.set("dev.ff.volume", widened(6.0f));
  store.set("dev.ff.level", widened(0.6f));
  store.set("dev.ff.gate", widened(-50.0f));
  store.set("dev.ff.reverb", widened(std::nanf("")));
  store.set("dev.ff.gateOn", widened(1.0f));
  store.set("dev.ff.lowCut", widened(0.0f));
  store.set("dev.1f3a.volume", widened(-12.5f));
  store.set("Zed", 1);  // upper case sorts before lower case
  // The literal is split because a hex escape takes in every hex digit that follows: in "\xA9cho"
  // the c would become part of the escape.
  store.set(
      "\xC3\xA9"
      "cho",
      "e");  // and multi-byte UTF-8 after all of ASCII
  // Forced, because the throttle's second starts when the store is built and a plain save this
  // soon would be skipped.
  store.save(true);

  const std::string expected =
      "{\n"
      "  \"Zed\": 1,\n"
      "  \"dev.1f3a.volume\": -12.5,\n"
      "  \"dev.ff.gate\": -50.0,\n"
      "  \"dev.ff.gateOn\": 1.0,\n"
      "  \"dev.ff.level\": 0.6000000238418579,\n"
      "  \"dev.ff.lowCut\": 0.0,\n"
      "  \"dev.ff.reverb\": null,\n"
      "  \"dev.ff.volume\": 6.0,\n"
      "  \"nick.ff\": \"Zo\xC3\xAB \\\"the\\\" \\\\ voice\\t\\u0001\\n/\xE2\x86\x92\",\n"
      "  \"overlay\": false,\n"
      "  \"\xC3\xA9"
      "cho\": \"e\"\n"
      "}";
  EXPECT_EQ(store.serialise(), expected);
  EXPECT_EQ(read_file(path), expected);
  EXPECT_FALSE(store.dirty());
}

TEST(SettingsWrittenForm, ValuesReadFromTheFileAreWrittenBackInTheirOwnForm) {
  ScratchDir dir;
  const auto path = dir.path() / "settings.json";
  write_file(
      path, R"({"dev.ff.volume":3,"dev.ff.gate":-60,"dev.ff.level":0.5,"big":18446744073709551615,)"
            R"("nested":{"b":[1,{"c":null}],"a":{}},"nick.ff":"\u00e9\/"})");
  SettingsStore store(path);
  // A store with no changes skips even a forced save, so one edit is needed to get the file
  // rewritten.
  store.set("overlay", true);
  store.save(true);
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"big\": 18446744073709551615,\n"
            "  \"dev.ff.gate\": -60,\n"
            "  \"dev.ff.level\": 0.5,\n"
            "  \"dev.ff.volume\": 3,\n"
            "  \"nested\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      {\n"
            "        \"c\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"nick.ff\": \"\xC3\xA9/\",\n"
            "  \"overlay\": true\n"
            "}");
}

TEST(SettingsWrittenForm, InvalidUtf8IsReplacedNotFatal) {
  ScratchDir dir;
  const auto path = dir.path() / "settings.json";
  SettingsStore store(path);
  // The byte 0xFF cannot occur in UTF-8, and nlohmann's dump throws on such input by default. Here
  // it has to become U+FFFD, the bytes EF BF BD, and the save must still succeed.
  store.set("nick.1",
            "a\xFF"
            "b");
  store.save(true);
  EXPECT_EQ(read_file(path),
            "{\n  \"nick.1\": \"a\xEF\xBF\xBD"
            "b\"\n}");
  EXPECT_FALSE(store.dirty());
}

TEST(SettingsWrittenForm, FileIsCreatedWithMode0666BeforeTheUmask) {
  ScratchDir dir;
  const auto path = dir.path() / "settings.json";
  SettingsStore store(path);
  store.set("overlay", true);
  // The umask belongs to the whole process, so it is cleared just around the save and put back
  // before an assertion can end the test early.
  const mode_t previous = ::umask(0);
  store.save(true);
  ::umask(previous);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "settings.tmp"));
}

// Declaration order matters here: path_ is built from dir_, and store_ from path_ and clock_. The
// store reads time through the clock's shared value, so advancing clock_ moves the store's
// throttle with no real waiting.
class SettingsThrottle : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::filesystem::path path_ = dir_.path() / "corvella" / "settings.json";
  ManualClock clock_;
  SettingsStore store_{path_, clock_.source()};

  // Runs `frames` window frames 33 ms apart, each ending in a throttled save; returns when the
  // file changed, measured from the first frame's start.
  std::vector<std::chrono::nanoseconds> run_frames(int frames) {
    std::vector<std::chrono::nanoseconds> writes;
    // Takes the present content as the baseline, so only changes made during these frames are
    // reported; a rewrite with identical bytes would go unnoticed.
    std::optional<std::string> seen = read_file(path_);
    for (int frame = 0; frame < frames; ++frame) {
      clock_.advance(33ms);
      store_.save(false);
      const std::optional<std::string> now = read_file(path_);
      if (now != seen) writes.push_back((frame + 1) * 33ms);
      seen = now;
    }
    return writes;
  }
};

TEST_F(SettingsThrottle, ThreeQuickEditsAfterAQuietMinuteMakeTwoWrites) {
  clock_.advance(60s);
  store_.set("dev.ff.volume", 1.0);
  store_.save(false);  // end of the first edit's frame
  EXPECT_EQ(read_file(path_), "{\n  \"dev.ff.volume\": 1.0\n}");

  clock_.advance(250ms);
  store_.set("dev.ff.volume", 2.0);
  store_.save(false);
  clock_.advance(230ms);
  store_.set("dev.ff.volume", 3.0);
  store_.save(false);
  EXPECT_EQ(read_file(path_), "{\n  \"dev.ff.volume\": 1.0\n}");

  // 480 ms have gone; frames every 33 ms from here on.
  const std::vector<std::chrono::nanoseconds> writes = run_frames(60);
  // Fifteen frames reach 480 + 495 = 975 ms, still too early; the sixteenth reaches 1008 ms and
  // writes. The other 44 find a clean store, so the list holds one entry.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_GE(480ms + writes[0], 1000ms);
  EXPECT_LT(480ms + writes[0], 1000ms + 33ms);
  EXPECT_EQ(read_file(path_), "{\n  \"dev.ff.volume\": 3.0\n}");
  EXPECT_FALSE(store_.dirty());
}

TEST_F(SettingsThrottle, CleanStoreNeverWrites) {
  clock_.advance(10s);
  store_.save(false);
  // Even a forced save leaves a clean store alone; the check is on the parent directory, since a
  // write would have to create that first.
  store_.save(true);
  EXPECT_FALSE(std::filesystem::exists(path_.parent_path()));
}

TEST_F(SettingsThrottle, ASecondIsMeasuredInSinglePrecision) {
  struct Case {
    std::chrono::nanoseconds since_last_attempt;
    bool writes;
  };
  // Read as seconds, the floats just below 1.0 lie about 60 ns apart, so 999,999,980 ns is closer
  // to 1.0f than to its neighbour and counts as a full second. 999,999,000 ns is 1000 ns short and
  // does not.
  const std::vector<Case> cases = {
      {0ns, false},
      {500ms, false},
      {999'999'000ns, false},
      {999'999'980ns, true},  // rounds to 1.0f
      {1s, true},
      {86400s, true},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const auto path = dir.path() / "settings.json";
    ManualClock clock;
    SettingsStore store(path, clock.source());
    store.set("k", 1);
    clock.advance(c.since_last_attempt);
    store.save(false);
    EXPECT_EQ(std::filesystem::exists(path), c.writes) << c.since_last_attempt.count() << " ns";
    EXPECT_EQ(store.dirty(), !c.writes) << c.since_last_attempt.count() << " ns";
  }
}

// The elapsed time here is -5 s, which is under a second, so the plain save waits; a forced one
// goes ahead whatever the elapsed time.
TEST_F(SettingsThrottle, ClockBehindTheLastAttemptSkipsUnlessForced) {
  clock_.rewind(5s);
  store_.set("k", 1);
  store_.save(false);
  EXPECT_FALSE(std::filesystem::exists(path_));
  store_.save(true);
  EXPECT_EQ(read_file(path_), "{\n  \"k\": 1\n}");
}

TEST_F(SettingsThrottle, ForcedSaveIgnoresTheSecondAndRestartsIt) {
  clock_.advance(60s);
  store_.set("k", 1);
  store_.save(false);
  clock_.advance(100ms);
  store_.set("k", 2);
  store_.save(false);
  EXPECT_EQ(read_file(path_), "{\n  \"k\": 1\n}");
  store_.save(true);
  EXPECT_EQ(read_file(path_), "{\n  \"k\": 2\n}");
  store_.set("k", 3);
  EXPECT_TRUE(run_frames(29).empty());  // 957 ms after the forced save
  // Frame 30 falls at 990 ms and is skipped, frame 31 at 1023 ms writes. Skipped saves must not
  // restart the second, or frame 31 would be held back too.
  EXPECT_EQ(run_frames(2).size(), 1u);
  EXPECT_EQ(read_file(path_), "{\n  \"k\": 3\n}");
}

// Each case makes the save fail one way; the map must survive and settings.json stay whole.
TEST(SettingsSaveFailure, KeepsTheMapAndNeverHalfWritesTheFile) {
  struct Case {
    const char* name;
    void (*break_disk)(const std::filesystem::path& dir);
    const char* config_subdir;
    bool has_old_file;
  };
  // In turn, the directory cannot be created, the temporary file cannot be opened, and the
  // finished file cannot take the place of a directory.
  const std::vector<Case> cases = {
      {"config directory is a file",
       [](const std::filesystem::path& dir) { write_file(dir / "cfg", "x"); }, "cfg/corvella",
       false},
      {"temporary file is a directory",
       [](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir / "corvella" / "settings.tmp");
       },
       "corvella", true},
      {"settings.json is a directory",
       [](const std::filesystem::path& dir) {
         std::filesystem::create_directories(dir / "corvella" / "settings.json");
       },
       "corvella", false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const auto path = dir.path() / c.config_subdir / "settings.json";
    if (c.has_old_file) write_file(path, R"({"nick.1":"old"})");
    c.break_disk(dir.path());
    // read_file gives nullopt where settings.json is absent or a directory, so one comparison
    // after the save covers all three cases.
    const auto before = read_file(path);
    SettingsStore store(path);
    store.set("nick.1", "new");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    store.save(true);
    // Fetching the text also ends the capture; gtest allows one capturer per stream at a time, so
    // it has to happen in each pass.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;
    EXPECT_TRUE(store.dirty()) << c.name;
    EXPECT_EQ(store.get("nick.1"), json("new")) << c.name;
    EXPECT_EQ(read_file(path), before) << c.name;
  }
}

// A failed attempt restarts the second just as a successful one does: with the blocker gone, the
// save at 500 ms is still held back, and the one at 1000 ms goes through and makes the directory
// on the way.
TEST_F(SettingsThrottle, FailedSaveRetriesOncePerSecondAndCreatesDirectories) {
  const auto blocker = dir_.path() / "corvella";
  write_file(blocker, "not a directory");
  clock_.advance(60s);
  store_.set("k", 1);
  store_.save(false);
  EXPECT_TRUE(store_.dirty());

  std::filesystem::remove(blocker);
  clock_.advance(500ms);
  store_.save(false);
  EXPECT_TRUE(store_.dirty());
  EXPECT_FALSE(std::filesystem::exists(path_));

  clock_.advance(500ms);
  store_.save(false);
  EXPECT_FALSE(store_.dirty());
  EXPECT_EQ(read_file(path_), "{\n  \"k\": 1\n}");
}

}  // namespace
}  // namespace corvella

namespace corvella {
namespace {

// The store never writes a file that the next start would refuse to read (and so lose every
// setting in it): a map beyond the read limit leaves the file as it was, and says so once.
TEST(SettingsSaveLimit, AFileBeyondTheReadLimitIsNeverWritten) {
  testing::ScratchDir dir;
  SettingsStore store(dir.path() / "settings.json");
  store.set("dev.1.volume", 3);
  store.save(true);
  const auto saved = testing::read_file(store.path());
  // The value alone is 16 * 1,048,576 = 16,777,216 bytes, exactly 16 MiB; its quotes, the keys and
  // the braces take the text over the limit.
  store.set("nick.2", std::string(std::size_t{16} << 20, 'x'));
  ::testing::internal::CaptureStderr();
  store.save(true);
  store.save(true);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "Settings are larger than 16 MiB and were not saved to " + store.path().string() + "\n");
  EXPECT_EQ(testing::read_file(store.path()), saved);
  EXPECT_TRUE(store.dirty());
  store.erase("nick.2");
  // With the large value erased the map matches the file again, so this save succeeds and leaves
  // the same bytes.
  store.save(true);
  EXPECT_FALSE(store.dirty());
  EXPECT_EQ(testing::read_file(store.path()), saved);
}

}  // namespace
}  // namespace corvella
