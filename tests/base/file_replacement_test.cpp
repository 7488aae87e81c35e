/*
 * Tests replacing a file by writing a temporary one beside it and renaming that over the target. A
 * FileReplacement goes through write, then commit; when either returns false, failure() holds the
 * step and its errno, and the destructor removes a temporary file that was not renamed. The
 * fixture gives each test its own directory, and FileSizeLimit forces a write error. The umask and
 * the size limit belong to the whole process, so both are put back right after use.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

#include "base/file_replacement.h"

namespace corvella {
namespace {

namespace fs = std::filesystem;

class FileReplacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string; dir_ is taken
    // from it only afterwards.
    std::string pattern = fs::temp_directory_path() / "corvella-replace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    target_ = dir_ / "settings.json";
    temporary_ = dir_ / "settings.tmp";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::optional<std::string> read_file(const fs::path& path) {
    // A file that does not exist gives nullopt, which stays distinct from an empty file.
    if (!fs::is_regular_file(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type bits and keeps the permission bits with setuid, setgid and sticky.
    return info.st_mode & 07777;
  }

  fs::path dir_;
  fs::path target_;
  fs::path temporary_;
};

TEST_F(FileReplacementTest, TheOldContentsStayUntilTheRenameAndNothingIsLeftBeside) {
  write_file(target_, "old");
  {
    FileReplacement replacement(target_, temporary_, FileMode::masked(0666));
    ASSERT_TRUE(replacement.write("new contents"));
    EXPECT_EQ(read_file(target_), "old");
    EXPECT_EQ(read_file(temporary_), "new contents");
    ASSERT_TRUE(replacement.commit());
  }
  EXPECT_EQ(read_file(target_), "new contents");
  EXPECT_FALSE(fs::exists(temporary_));

  // A replacement the caller gives up before the rename takes its temporary file with it.
  {
    FileReplacement replacement(target_, temporary_, FileMode::masked(0666));
    ASSERT_TRUE(replacement.write("abandoned"));
  }
  EXPECT_EQ(read_file(target_), "new contents");
  EXPECT_FALSE(fs::exists(temporary_));
}

// A masked 0666 under umask 022 gives 0644, while an exact mode ignores the umask. Over a leftover
// the masked case keeps the mode it finds, 0600, but the exact case sets 0600 even where the
// leftover was 0644.
TEST_F(FileReplacementTest, AMaskedModeMeetsTheUmaskAndAnExactOneIsExact) {
  const struct {
    const char* what;
    FileMode mode;
    mode_t umask;
    std::optional<mode_t> leftover;  // a temporary file of that name from an earlier run
    mode_t expected;
  } cases[] = {
      {"ordinary file", FileMode::masked(0666), 022, std::nullopt, 0644},
      {"ordinary file, open umask", FileMode::masked(0666), 0, std::nullopt, 0666},
      {"ordinary file over a leftover", FileMode::masked(0666), 022, 0600, 0600},
      {"private key", FileMode::exactly(0600), 0, std::nullopt, 0600},
      {"private key over a readable leftover", FileMode::exactly(0600), 022, 0644, 0600},
      {"public file under a strict umask", FileMode::exactly(0644), 077, std::nullopt, 0644},
  };
  for (const auto& c : cases) {
    // Removes the previous row's result, so the mode checked comes from this row's replacement.
    fs::remove(target_);
    if (c.leftover) {
      write_file(temporary_, "leftover");
      ASSERT_EQ(::chmod(temporary_.c_str(), *c.leftover), 0) << c.what;
    }
    // Restored before the assertion, since a failing ASSERT_TRUE returns from the test at once.
    const mode_t previous = ::umask(c.umask);
    FileReplacement replacement(target_, temporary_, c.mode);
    const bool replaced = replacement.write("text") && replacement.commit();
    ::umask(previous);
    ASSERT_TRUE(replaced) << c.what;
    EXPECT_EQ(mode_of(target_), c.expected) << c.what;
    EXPECT_EQ(read_file(target_), "text") << c.what;
  }
}

// Makes a write beyond `bytes` fail with EFBIG (instead of a signal) while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    // By default SIGXFSZ ends the process, so the write would never return its error.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    // Only the soft limit is lowered; the destructor can then raise it again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previous_handler_)(int) = SIG_DFL;
};

TEST_F(FileReplacementTest, EachFailingStepIsNamedAndLeavesTheTargetAsItWas) {
  using Step = FileFailure::Step;
  const struct {
    const char* what;
    std::function<void(const fs::path& dir)> break_disk;
    fs::path temporary;
    Step step;
    int error;
    bool temporary_remains;  // what stands at the temporary path was not made by the replacement
  } cases[] = {
      {"no such directory", [](const fs::path&) {}, "missing/settings.tmp", Step::create, ENOENT,
       false},
      {"temporary path is a directory",
       [](const fs::path& dir) { fs::create_directories(dir / "settings.tmp"); }, "settings.tmp",
       Step::create, EISDIR, true},
      {"file size limit", [](const fs::path&) {}, "settings.tmp", Step::write, EFBIG, false},
      {"target is a directory",
       [](const fs::path& dir) {
         fs::create_directories(dir / "target" / "inside");
       },
       "settings.tmp", Step::rename, EISDIR, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A plain file cannot be renamed over a directory, so this row puts one at the target path and
    // has no old contents to compare.
    const bool target_is_directory = c.step == Step::rename;
    const fs::path target = dir_ / (target_is_directory ? "target" : "settings.json");
    if (!target_is_directory) write_file(target, "old");
    c.break_disk(dir_);
    const fs::path temporary = dir_ / c.temporary;
    {
      // Lives in a block of its own because the check of the temporary path must come after the
      // destructor.
      FileReplacement replacement(target, temporary, FileMode::exactly(0600));
      bool replaced = false;
      if (c.step == Step::write) {
        // Lifted as soon as the write has failed. The text has 20 bytes, so at most 4 reach the
        // file before EFBIG.
        const FileSizeLimit limit(4);
        replaced = replacement.write("more than four bytes") && replacement.commit();
      } else {
        replaced = replacement.write("new") && replacement.commit();
      }
      EXPECT_FALSE(replaced) << c.what;
      EXPECT_EQ(replacement.failure().step, c.step) << c.what;
      EXPECT_EQ(replacement.failure().error, c.error) << c.what;
    }
    if (target_is_directory) {
      EXPECT_TRUE(fs::is_directory(target / "inside")) << c.what;
    } else {
      EXPECT_EQ(read_file(target), "old") << c.what;
    }
    EXPECT_EQ(fs::exists(temporary), c.temporary_remains) << c.what;
  }
}

TEST_F(FileReplacementTest, NothingToRenameWithoutASuccessfulWrite) {
  write_file(target_, "old");
  FileReplacement replacement(target_, temporary_, FileMode::masked(0666));
  // Refused as a failed rename, so the target cannot be replaced by a file that was never written.
  EXPECT_FALSE(replacement.commit());
  EXPECT_EQ(replacement.failure().step, FileFailure::Step::rename);
  EXPECT_EQ(read_file(target_), "old");
}

}  // namespace
}  // namespace corvella
