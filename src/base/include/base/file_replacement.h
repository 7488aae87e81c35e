// Replacing a file whole. The new contents go to a temporary file beside it, which one rename(2)
// then puts in its place: a reader, or a crash part-way, finds the old contents or the new, never
// a mixture. Nothing is flushed to stable storage.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace corvella {

// The permission bits the temporary file, and so the replaced file, gets.
struct FileMode {
  // Bits the process umask still narrows: an ordinary file the user may share (0666).
  static FileMode masked(mode_t bits) { return {bits, false}; }
  // Exactly these bits, whatever the umask and whatever mode a leftover temporary file of the
  // same name had: a private key (0600) is never readable by others, not even for a moment.
  static FileMode exactly(mode_t bits) { return {bits, true}; }

  mode_t bits;
  bool exact;
};

// Where a replacement stopped, and the system's error number.
struct FileFailure {
  enum class Step { create, write, rename };
  Step step = Step::create;
  int error = 0;
};

// One replacement of `target` through `temporary` (in the same directory, so that the rename
// stays within one file system): write(), then, when the caller still wants it, commit(). A
// temporary file that was not renamed into place is removed, so a full disk gets its space back.
class FileReplacement {
 public:
  FileReplacement(std::filesystem::path target, std::filesystem::path temporary, FileMode mode);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Writes `bytes` to the temporary file, created or truncated. False when the file cannot be
  // created with its mode or the whole write and the close do not succeed (failure() says how).
  bool write(std::string_view bytes);
  // Renames the written temporary file over the target. False when it cannot (failure()).
  bool commit();

  const FileFailure& failure() const { return failure_; }

 private:
  bool fail(FileFailure::Step step, int error);
  void remove_temporary();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  FileMode mode_;
  bool temporary_is_ours_ = false;  // created or truncated by write() and not yet renamed
  FileFailure failure_;
};

}  // namespace corvella
