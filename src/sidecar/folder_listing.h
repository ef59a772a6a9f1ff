// One read of a folder for the candidate scan: its entries with the types
// the listing gives, sorted by name, and metadata of an entry taken relative
// to the open folder, so that the per-file probes of a walk (transcript
// beside it, manifest present) are answered without a path lookup each.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

class FolderListing {
 public:
  struct Entry {
    std::string name;
    unsigned char type;  // DT_REG, DT_DIR, DT_LNK, ... or DT_UNKNOWN
    // Taken with the listing when it is read whole (see below).
    bool own_ok = false;
    bool regular = false;  // links followed
    struct stat own {};
  };

  // Lists `dir` (a final link followed); a folder that cannot be opened
  // lists nothing, one whose reading fails lists what came before. With
  // `whole`, the metadata of every entry but folders is taken at once and
  // the folder closed, so the listing can be read on another thread.
  explicit FolderListing(const std::filesystem::path& dir, bool whole = false);
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // False when the folder could not be opened or not read to its end.
  bool complete() const { return complete_; }
  // Every entry but "." and "..", by name in byte order.
  const std::vector<Entry>& entries() const { return entries_; }
  bool holds(std::string_view name) const { return find(name) != nullptr; }
  // True when the folder holds a regular file of that name, links followed.
  bool is_regular_file(std::string_view name) const;
  // The entry's own metadata (a final link not followed); false when unreadable.
  bool own_metadata(const std::string& name, struct stat& out) const;

 private:
  const Entry* find(std::string_view name) const;
  void take_metadata();

  DIR* dir_ = nullptr;
  std::vector<Entry> entries_;
  bool complete_ = false;
  bool whole_ = false;
};

}  // namespace sidecar
