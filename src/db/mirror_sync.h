// The offline mirror of a case's project folder: its default place, its
// status, the synchronisation into the mirror and the one back into the
// project folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/case_summary.h"
#include "util/json.h"

namespace db {

struct CaseMirrorStatus {
  std::string case_id;
  std::optional<std::string> source_dir;
  bool source_online = false;
  bool is_external_or_nas = false;
  std::optional<std::string> local_mirror_dir;
  bool mirror_online = false;
  std::optional<std::string> mirror_synced_at;
  std::uint64_t mirror_file_count = 0;
  std::uint64_t mirror_total_bytes = 0;
  // Mirror files absent from the baseline or changed since it was written.
  std::uint64_t unsynced_local_files = 0;
};

struct CaseMirrorSyncResult {
  std::uint64_t copied_files = 0;
  std::uint64_t unchanged_files = 0;
  std::uint64_t skipped_cloud_only = 0;
  std::uint64_t pushed_to_source = 0;
  std::uint64_t pulled_from_source = 0;
  std::uint64_t conflict_renamed = 0;
  std::uint64_t copied_bytes = 0;
  CaseSummary case_summary;
  CaseMirrorStatus status;
  // One message per file that was left as it was to keep a local change or
  // a file the synchronisation does not know (never overwritten).
  std::vector<std::string> warnings;
};

util::OrderedJson to_json(const CaseMirrorStatus& s);
util::OrderedJson to_json(const CaseMirrorSyncResult& r);

// The default mirror root of a case: <documents>/Tessorin_离线案卷/<name>_<id6>,
// where <documents> is the XDG documents folder or "Documents" of the home
// folder when it is a folder, else the home folder itself; only without any
// home folder the folder of the database / "offline_mirrors" (which the
// synchronisation then refuses as lying inside the data root). Creates
// nothing.
std::filesystem::path default_case_mirror_dir(const std::filesystem::path& db_path,
                                              const std::filesystem::path& data_root, std::string_view case_id,
                                              std::string_view case_name);

// The case's bindings with the mirror's file counts. Failure: the open
// message or "案件不存在: {error}"; the file system never makes it fail.
Result<CaseMirrorStatus> get_case_mirror_status(const std::filesystem::path& db_path, std::string_view case_id);

// Copies the reachable project folder into the mirror (the given folder,
// else the bound one, else the default), keeping local edits of mirror files
// as "本机离线保留" conflict copies, writes the baseline and binds the mirror.
// A mirror copy whose conflict rename fails is left untouched, reported in
// `warnings` and kept out of the baseline. The mirror folder ("~/"
// expanded) is refused before it is created when it is relative, external,
// too broad, or the project folder's equal, parent or child; a folder the
// case is not bound to that holds anything and no baseline file is refused
// with "离线镜像目录已有其他文件，请选择空文件夹: {path}". Failure: one message;
// files copied before a failure stay.
Result<CaseMirrorSyncResult> sync_case_offline_mirror(const std::filesystem::path& db_path,
                                                      const std::filesystem::path& data_root,
                                                      std::string_view case_id,
                                                      const std::optional<std::string>& custom_mirror_dir);

// Pushes files added or edited in the mirror into the reachable project
// folder (a differing project file gets a "外出新增" conflict copy beside
// it; nothing there is overwritten), pulls the project folder's new files
// into the mirror, writes a full baseline and re-points raw files that lie
// in the mirror to the same file in the project folder. Failure: one
// message; files written before it stay.
Result<CaseMirrorSyncResult> sync_mirror_back_to_source(const std::filesystem::path& db_path,
                                                        const std::filesystem::path& data_root,
                                                        std::string_view case_id);

// Internal helpers shared by the mirror operations.
namespace mirror_detail {
// The folder text of a path: invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);
// Copies `from` to `to` only when nothing at all is at `to` (no file, link
// or folder), so that an entry the scan does not record is never written
// through or over. Returns the bytes copied, nothing when `to` was taken, or
// the copy's message.
Result<std::optional<std::uint64_t>> copy_if_free(const std::filesystem::path& from, const std::filesystem::path& to);
}  // namespace mirror_detail

}  // namespace db
