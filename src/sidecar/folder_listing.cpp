/*
 * Reads a folder once and answers questions about its names from a sorted list. With `whole`,
 * metadata is collected at once and the folder is closed; otherwise the folder stays open and
 * questions that need metadata go to the disk through it.
 */
#include "sidecar/folder_listing.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace sidecar {

FolderListing::FolderListing(const std::filesystem::path& dir, bool whole) {
  dir_ = ::opendir(dir.c_str());
  if (dir_ == nullptr) return;
  while (true) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* d = ::readdir(dir_);
    if (d == nullptr) {
      complete_ = errno == 0;
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    entries_.push_back({std::string(name), d->d_type});
  }
  // find searches by halving and depends on this order.
  std::ranges::sort(entries_, {}, &Entry::name);
  if (whole) take_metadata();
}

void FolderListing::take_metadata() {
  const int fd = ::dirfd(dir_);
  for (auto& e : entries_) {
    if (e.type == DT_DIR) continue;
    e.own_ok = ::fstatat(fd, e.name.c_str(), &e.own, AT_SYMLINK_NOFOLLOW) == 0;
    struct stat followed {};
    // The entry's own record settles anything but a link; a link, or a failed first call, needs a
    // second call that follows links.
    if (e.own_ok && !S_ISLNK(e.own.st_mode)) e.regular = S_ISREG(e.own.st_mode);
    else e.regular = ::fstatat(fd, e.name.c_str(), &followed, 0) == 0 && S_ISREG(followed.st_mode);
  }
  ::closedir(dir_);
  // Keeps the destructor from closing the folder twice.
  dir_ = nullptr;
  whole_ = true;
}

FolderListing::~FolderListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

const FolderListing::Entry* FolderListing::find(std::string_view name) const {
  auto it = std::ranges::lower_bound(entries_, name, {}, &Entry::name);
  return it != entries_.end() && it->name == name ? &*it : nullptr;
}

bool FolderListing::is_regular_file(std::string_view name) const {
  const Entry* e = find(name);
  if (e == nullptr) return false;
  if (e->type == DT_REG) return true;
  // Links need their target examined, and some file systems report no type at all; other types are
  // settled already.
  if (e->type != DT_LNK && e->type != DT_UNKNOWN) return false;
  if (whole_) return e->regular;
  struct stat st {};
  // An entry exists only if the folder was opened, so dir_ is not null here.
  return ::fstatat(::dirfd(dir_), e->name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool FolderListing::own_metadata(const std::string& name, struct stat& out) const {
  if (whole_) {
    const Entry* e = find(name);
    if (e == nullptr || !e->own_ok) return false;
    out = e->own;
    return true;
  }
  // Asks the disk directly, so a file created after the listing is found too.
  return dir_ != nullptr && ::fstatat(::dirfd(dir_), name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace sidecar
