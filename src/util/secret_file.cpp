/*
 * Runs one fixed sequence: temporary file, mode, content, flush, close, the caller's hook, rename,
 * flush of the folder. Once the temporary file exists, a failure at any step up to the rename
 * unlinks it before the error is returned. The folder flush comes after the rename and cannot turn
 * success into an error.
 */
#include "util/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace util {

namespace {

std::string error_text(int err) { return std::system_category().message(err); }

std::expected<void, std::string> write_all(int fd, std::string_view content) {
  std::size_t done = 0;
  // A write may take fewer bytes than asked: if 4 of 10 go out, the next call starts at byte 4
  // with 6 left.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Makes the rename itself durable; a failure here loses nothing already
// written, so it is not reported.
void sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                                                   mode_t mode, const BeforeRename& before_rename) {
  std::filesystem::path dir = target.parent_path();
  // A bare file name has no parent path; "." keeps the temporary file on the target's file system,
  // which rename needs.
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / std::string(".").append(target.filename().string()).append(".tmp-XXXXXX")).string();
  // mkstemp creates the file with mode 0600 and O_EXCL: nobody else can have
  // opened it, and it is never wider than owner-only before fchmod.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text(errno));
  // The error number comes in by value, so close and unlink cannot overwrite it through errno.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(error_text(err));
  };
  if (::fchmod(fd, mode & 07777) != 0) return fail(errno);
  if (auto w = write_all(fd, content); !w) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return w;
  }
  if (::fsync(fd) != 0) return fail(errno);
  // Not through fail: Linux releases the descriptor even when close reports an error, and a second
  // close could hit one that another thread just opened.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(error_text(err));
  }
  if (before_rename) {
    if (auto ok = before_rename(); !ok) {
      ::unlink(tmpl.c_str());
      return ok;
    }
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(error_text(err));
  }
  sync_folder(dir);
  return {};
}

std::expected<void, std::string> write_secret_file(const std::filesystem::path& target, std::string_view content) {
  return write_file_atomic(target, content, S_IRUSR | S_IWUSR);
}

}  // namespace util
