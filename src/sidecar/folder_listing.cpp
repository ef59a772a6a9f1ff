#include "sidecar/folder_listing.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

namespace sidecar {

FolderListing::FolderListing(const std::filesystem::path& dir) {
  dir_ = ::opendir(dir.c_str());
  if (dir_ == nullptr) return;
  while (true) {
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
  std::ranges::sort(entries_, {}, &Entry::name);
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
  if (e->type != DT_LNK && e->type != DT_UNKNOWN) return false;
  struct stat st {};
  return ::fstatat(::dirfd(dir_), e->name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

bool FolderListing::own_metadata(const std::string& name, struct stat& out) const {
  return dir_ != nullptr && ::fstatat(::dirfd(dir_), name.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace sidecar
