#include "util/private_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace util {

namespace fs = std::filesystem;

namespace {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Drops the group's and others' bits of an object of this user with the
// expected type.
void narrow(const fs::path& p, bool folder) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
  if ((folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && (st.st_mode & 077) != 0)
    ::chmod(p.c_str(), st.st_mode & 0700);
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool keep_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) {
    ::chmod(dir.c_str(), 0700);  // whatever the umask took away
    return true;
  }
  narrow(dir, true);
  return is_folder(dir);
}

std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (is_folder(partial)) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    if (err != EEXIST || !is_folder(partial)) return std::unexpected(system_error_text(err));
  }
  return {};
}

std::expected<void, std::string> create_private_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) return {};
  return std::unexpected(system_error_text(errno));
}

void keep_private_file(const fs::path& file) { narrow(file, false); }

}  // namespace util
