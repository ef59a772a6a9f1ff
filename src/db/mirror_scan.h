// The file-level pieces of the offline mirror: the tree scan that decides
// which files a mirror carries, the baseline file that records the mirror at
// its last synchronisation, the copy that keeps a file's modification time
// and the naming of conflict copies. Relocation and staging use them too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace db {

// What a scan records of one file: size in bytes and modification time in
// whole seconds since the epoch (0 when unknown or before the epoch).
struct FileStat {
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
  bool operator==(const FileStat&) const = default;
};

// Relative path ("/" separators, invalid UTF-8 replaced) to statistics,
// iterated in ascending byte order.
using FileStatsMap = std::map<std::string, FileStat>;

// The baseline file in a mirror's root folder.
inline constexpr const char* kMirrorBaselineName = ".ts_mirror_baseline.json";

// Adds one entry per regular file found below `folder` (which lies inside
// `root`; pass the root itself for a whole tree), keyed by its path relative
// to `root`. Leaves out hidden entries, symbolic links (never followed),
// special files, names that are not UTF-8, the names of the skip list
// (".DS_Store", "Thumbs.db", the baseline file, "work", ".git", "_pages",
// "__pycache__", "泰索林交付", "_分类工作") and Office lock files ("~$…").
// Cloud stubs (".<name>.icloud") and files of 4096 bytes or more without
// allocated blocks are left out and counted in `cloud_only`. Reads metadata
// only; an unlistable folder or entry adds nothing. Never fails.
void collect_mirror_tree_stats(const std::filesystem::path& root, const std::filesystem::path& folder,
                               FileStatsMap& stats, std::uint64_t& cloud_only);

// The baseline file's content: each mirror file's statistics at the last
// synchronisation, and which of those files started in the mirror (the
// user's own, never deleted by a release) rather than being placed there by
// a synchronisation from the project folder.
struct MirrorBaseline {
  FileStatsMap files;
  std::set<std::string> started_in_mirror;
};

// The mirror's baseline file; empty when the file is missing, unreadable,
// not UTF-8, not JSON or not of the expected shape: an object whose `files`
// maps paths to [size, seconds] of two non-negative integers, and whose
// optional `started_in_mirror` is an array of path texts. A baseline
// without `started_in_mirror` (written before origins were recorded) reads
// as every file placed by a synchronisation.
MirrorBaseline read_mirror_baseline(const std::filesystem::path& mirror_root);
// The `files` map of read_mirror_baseline.
FileStatsMap load_mirror_baseline(const std::filesystem::path& mirror_root);

// Writes the baseline file whole (two-space layout); `started_in_mirror`
// (the paths of `files` that started in the mirror) is written only when
// not empty. A failed write is ignored: the old file (or none) stays.
void save_mirror_baseline(const std::filesystem::path& mirror_root, const FileStatsMap& files,
                          const std::set<std::string>& started_in_mirror = {});

// Copies `from` over `to` (parents created, the target created or
// truncated) and gives the copy the source's modification time. Returns the
// bytes copied, or "创建目标子目录失败 {parent}: {error}" /
// "复制文件失败 {from} -> {to}: {error}". A time that cannot be set is no
// failure.
Result<std::uint64_t> copy_preserving_mtime(const std::filesystem::path& from, const std::filesystem::path& to);

// A free path beside `path` for a conflict copy: "<stem>_<label>.<ext>",
// then "<stem>_<label>_<n>.<ext>" for n = 1..999; when all are taken, the
// path with its extension replaced by "<label>.bak" (not tested).
std::filesystem::path unique_conflict_path(const std::filesystem::path& path, std::string_view label);

// The scan's relative-path text of a path below `root`, or nothing when
// `root` is not a prefix of it.
std::optional<std::string> mirror_rel_text(const std::filesystem::path& root, const std::filesystem::path& path);

// True when anything at all is at the path (a dangling link included);
// links are not followed.
bool entry_exists(const std::filesystem::path& p);

// Saturating sum of byte counts.
inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace db
