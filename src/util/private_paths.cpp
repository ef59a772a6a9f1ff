#include "util/private_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace util {

namespace fs = std::filesystem;

namespace {

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

void note_link(const fs::path& link) {
  static std::mutex mutex;
  static std::set<fs::path> noted;
  {
    std::lock_guard<std::mutex> l(mutex);
    if (!noted.insert(link).second) return;
  }
  std::fprintf(stderr, "tessorin: %s is a symbolic link; its mode is left as it is\n", link.c_str());
}

bool is_link_at(int dir, const fs::path& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The names of `below` to walk, "." and empty ones left out.
std::vector<fs::path> names_of(const fs::path& below) {
  std::vector<fs::path> names;
  for (const fs::path& part : below.relative_path())
    if (!part.empty() && part != ".") names.push_back(part);
  return names;
}

// Opens `anchor` / `below` walking each name of `below` without following a
// link: every level a folder opened by a path descriptor, the last one for
// reading (so that its mode can be set). An empty descriptor when something
// on the way is missing, of another kind, or a link (noted).
Fd open_below(const fs::path& anchor, const fs::path& below, PrivateKind kind) {
  Fd at(::open(anchor.empty() ? "." : anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::vector<fs::path> names = names_of(below);
  if (!at || names.empty()) return Fd();
  fs::path walked = anchor;
  for (std::size_t i = 0; i < names.size(); ++i) {
    walked /= names[i];
    const bool last = i + 1 == names.size();
    int flags = O_NOFOLLOW | O_CLOEXEC;
    if (!last) flags |= O_PATH | O_DIRECTORY;
    else flags |= O_RDONLY | O_NONBLOCK | O_NOCTTY | (kind == PrivateKind::Folder ? O_DIRECTORY : 0);
    Fd next(::openat(at.get(), names[i].c_str(), flags));
    struct stat st {};
    if (!next || ::fstat(next.get(), &st) != 0 || S_ISLNK(st.st_mode)) {
      if (is_link_at(at.get(), names[i])) note_link(walked);
      return Fd();
    }
    at = std::move(next);
  }
  return at;
}

// Takes the group's and others' bits off what `fd` holds (with `exact`, sets
// 0700 or 0600) when it is of `kind` and this user's.
void set_mode(const Fd& fd, PrivateKind kind, bool exact) {
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  if (!(kind == PrivateKind::Folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) return;
  if (kind == PrivateKind::SoleFile && st.st_nlink != 1) return;
  if (exact) ::fchmod(fd.get(), kind == PrivateKind::Folder ? 0700 : 0600);
  else if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), st.st_mode & 0700);
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void keep_private(const fs::path& anchor, const fs::path& below, PrivateKind kind) {
  set_mode(open_below(anchor, below, kind), kind, false);
}

bool keep_private_dir(const fs::path& dir) {
  fs::path p = dir;
  if (!p.has_filename()) p = p.parent_path();
  // mkdir never follows a link at the last name: it fails with EEXIST.
  const bool made = ::mkdir(p.c_str(), 0700) == 0;
  // A new folder gets 0700 whatever the umask took away.
  set_mode(open_below(p.parent_path(), p.filename(), PrivateKind::Folder), PrivateKind::Folder, made);
  return is_folder(p);
}

std::expected<void, std::string> create_private_dirs(const fs::path& dir) {
  // Each level is reached from the descriptor of the one before, so a level
  // made here cannot be swapped for a link before the next is made in it.
  Fd at(::open(dir.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::unexpected(system_error_text(errno));
  for (const fs::path& name : names_of(dir)) {
    Fd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));  // an existing level as it is
    if (!next && errno == ENOENT) {
      const bool made = ::mkdirat(at.get(), name.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) return std::unexpected(system_error_text(errno));
      // A level made here is never followed as a link; one that stood there
      // already (a link to nowhere) is the user's, and its open says why not.
      next = Fd(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | (made ? O_NOFOLLOW : 0) | O_CLOEXEC));
    }
    if (!next) return std::unexpected(system_error_text(errno));
    at = std::move(next);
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

}  // namespace util
