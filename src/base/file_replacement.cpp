#include "base/file_replacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/unique_fd.h"
#include "base/write_all.h"

namespace corvella {

FileReplacement::FileReplacement(std::filesystem::path target, std::filesystem::path temporary,
                                 FileMode mode)
    : target_(std::move(target)), temporary_(std::move(temporary)), mode_(mode) {}

FileReplacement::~FileReplacement() { remove_temporary(); }

bool FileReplacement::write(std::string_view bytes) {
  // O_NONBLOCK: a FIFO left at the temporary path must not hold the program until a reader
  // comes; it is refused below, as is anything else that is not a regular file.
  UniqueFd file(::open(temporary_.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                       mode_.bits));
  if (!file.valid()) return fail(FileFailure::Step::create, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(FileFailure::Step::create, errno);
  if (!S_ISREG(info.st_mode)) return fail(FileFailure::Step::create, EINVAL);
  temporary_is_ours_ = true;
  // open() applies the umask to a new file and keeps an old file's mode; fchmod does neither.
  if (mode_.exact && ::fchmod(file.get(), mode_.bits) != 0) {
    return fail(FileFailure::Step::create, errno);
  }
  const bool written = write_all(file.get(), bytes);
  const int write_error = errno;
  // A delayed write error shows at close.
  const int close_error = file.close();
  if (!written) return fail(FileFailure::Step::write, write_error);
  if (close_error != 0) return fail(FileFailure::Step::write, close_error);
  return true;
}

bool FileReplacement::commit() {
  if (!temporary_is_ours_) return fail(FileFailure::Step::rename, ENOENT);
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    return fail(FileFailure::Step::rename, errno);
  }
  temporary_is_ours_ = false;
  return true;
}

bool FileReplacement::fail(FileFailure::Step step, int error) {
  failure_ = {step, error};
  remove_temporary();
  return false;
}

void FileReplacement::remove_temporary() {
  if (!temporary_is_ours_) return;
  ::unlink(temporary_.c_str());
  temporary_is_ours_ = false;
}

}  // namespace corvella
