// Relocation of a project folder. Messages, in the order of the steps:
// "请选择新的目标项目文件夹。", the relative-path refusal of case_folders.h,
// "无法创建目标文件夹 {new}: {error}",
// "目标路径不是有效文件夹: {new}", the broad-folder refusal below, the message
// of get_case_all_dirs, "所选目标文件夹与当前项目文件夹相同，无需迁移。", the nesting
// refusal, a copy's message, the open message, a raw-file query error,
// "更新迁移后的案件目录失败: {error}", the re-read error.
#include "db/relocation.h"

#include <algorithm>
#include <system_error>

#include "db/case_folders.h"
#include "db/case_summary.h"
#include "db/mirror_scan.h"
#include "db/raw_file_repoint.h"
#include "db/repair.h"
#include "db/vault.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

// Copies a case's files into a newly chosen project folder, then binds the case to that folder in
// the database. The target is checked and made canonical first, the old folder is picked from the
// stored directories, and the files the target lacks are copied before the connection for the
// updates is opened. Raw-file rows are re-pointed next, then the case row is written; the
// filing-folder repair and the summary come last because both read that updated row. A failing
// step returns its message at once, so files copied by then stay in the new folder and a later run
// skips them.
struct CopyCounts {
  std::uint64_t files = 0, bytes = 0, cloud_only = 0;
};

// Hands back the stored text untrimmed; trimming only decides whether it counts as blank.
std::optional<std::string> not_blank(const std::optional<std::string>& v) {
  if (!v || util::trim(*v).empty()) return std::nullopt;
  return v;
}

// The folder to copy from: the reachable project folder, else the mirror.
std::optional<fs::path> old_folder(const CaseDirs& dirs) {
  // An unreachable project folder falls through to the mirror. With neither at hand the result is
  // empty, and the caller then skips copying but still rebinds the case.
  if (auto s = not_blank(dirs.source_dir); s && is_dir_safely_online(*s)) return canonical_or_given(*s);
  if (auto m = not_blank(dirs.local_mirror_dir)) {
    std::error_code ec;
    if (fs::is_directory(*m, ec)) return canonical_or_given(*m);
  }
  return std::nullopt;
}

Result<CopyCounts> copy_missing(const fs::path& from, const fs::path& to) {
  // Equality is tested before nesting so that choosing the same folder gets its own message.
  if (comparable_path(to) == from) return std::unexpected("所选目标文件夹与当前项目文件夹相同，无需迁移。");
  if (path_lies_within(to, from) || path_lies_within(from, to))
    return std::unexpected(
        "新的项目文件夹不能嵌套在旧项目文件夹内部（或包含旧文件夹），请选择并列或独立的新目录。");
  CopyCounts n;
  FileStatsMap files;
  collect_mirror_tree_stats(from, from, files, n.cloud_only);
  for (const auto& [rel, stat] : files) {
    const fs::path target = to / rel;
    // Whatever already stands at the target is kept and left out of both counts, which also lets a
    // repeated run carry on where a failed one stopped.
    if (entry_exists(target)) continue;
    auto bytes = copy_preserving_mtime(from / rel, target);
    if (!bytes) return std::unexpected(bytes.error());
    ++n.files;
    n.bytes = add_saturating(n.bytes, *bytes);
  }
  return n;
}

// Drops the closing character of the folder prefix, so that two spellings of one folder can be
// compared and a "/" appended exactly once.
std::string normalised(std::string_view text) {
  std::string s = folder_prefix(text);
  s.pop_back();
  return s;
}

std::optional<std::string> new_filing_dir(const CaseDirs& dirs, const fs::path& nc, const std::string& text) {
  if (!dirs.filing_dir) return std::nullopt;
  if (!not_blank(dirs.source_dir)) return dirs.filing_dir;
  const std::string s = normalised(*dirs.source_dir), f = normalised(*dirs.filing_dir);
  if (s == f) return text;
  // The added "/" keeps siblings apart: with project /a/case, the filing folder /a/case/out gives
  // "out" and becomes {new}/out, while /a/case2/out does not match and stays as it was.
  if (f.starts_with(s + "/")) {
    const fs::path candidate = nc / f.substr(s.size() + 1);
    std::error_code ec;
    // The carried-over folder is bound only if it exists under the new project folder; otherwise
    // the old filing folder stays bound.
    if (fs::is_directory(candidate, ec)) return util::from_utf8_lossy(candidate.native());
  }
  return dirs.filing_dir;
}

Result<fs::path> checked_new_folder(std::string_view given, const fs::path& data_root) {
  if (util::trim(given).empty()) return std::unexpected("请选择新的目标项目文件夹。");
  auto absolute = absolute_case_folder(given);
  if (!absolute) return std::unexpected(absolute.error());
  const fs::path dir = *absolute;
  const std::string text = dir.string();
  std::error_code ec;
  // Nothing is created where no case folder may be.
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    if (is_overly_broad_dir(dir, data_root))
      return std::unexpected("请勿直接将整个「桌面」「下载」或系统公共目录选为项目文件夹，请选择或新建案件专属文件夹。");
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected("无法创建目标文件夹 " + text + ": " + ec.message());
  }
  if (!fs::is_directory(dir, ec)) return std::unexpected("目标路径不是有效文件夹: " + text);
  // Repeated for a folder that already existed and so skipped the branch above.
  if (is_overly_broad_dir(dir, data_root))
    return std::unexpected("请勿直接将整个「桌面」「下载」或系统公共目录选为项目文件夹，请选择或新建案件专属文件夹。");
  return canonical_or_given(dir);
}

}  // namespace

Result<util::OrderedJson> relocate_case_source_dir(const fs::path& db_path, const fs::path& data_root,
                                            std::string_view case_id, std::string_view new_source_dir) {
  auto nc = checked_new_folder(new_source_dir, data_root);
  if (!nc) return std::unexpected(nc.error());
  auto dirs = get_case_all_dirs(db_path, case_id);
  if (!dirs) return std::unexpected(dirs.error());
  CopyCounts copied;
  if (auto from = old_folder(*dirs)) {
    auto done = copy_missing(*from, *nc);
    if (!done) return std::unexpected(done.error());
    copied = *done;
  }
  const std::string text = util::from_utf8_lossy(nc->native());
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());

  std::vector<RepointPrefix> prefixes;
  if (auto s = not_blank(dirs->source_dir))
    prefixes.push_back({folder_prefix(util::trim(*s)), is_dir_safely_online(util::trim(*s))});
  // Rows may point into either old folder, so both prefixes are passed on. The flag tells whether
  // the folder is reachable; the mirror's is set without a check.
  if (auto m = not_blank(dirs->local_mirror_dir)) prefixes.push_back({folder_prefix(util::trim(*m)), true});
  auto moved = repoint_case_raw_files(*conn, data_root, case_id, prefixes, *nc);
  if (!moved) return std::unexpected(moved.error());

  auto updated = conn->execute(
      "UPDATE cases SET source_dir = ?1, filing_dir = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?3", text,
      new_filing_dir(*dirs, *nc, text), case_id);
  if (!updated) return std::unexpected("更新迁移后的案件目录失败: " + updated.error());
  // Acts only when the update left the filing folder blank, and searches the new project folder
  // just written, so it must follow the update.
  heal_single_case_filing_dir_binding(*conn, case_id);
  auto summary = read_case_summary(*conn, case_id);
  if (!summary) return std::unexpected(summary.error());

  // A free map (keys inserted in byte order) around the fixed record.
  util::OrderedJson out;
  out["case_summary"] = to_json(*summary);
  out["copied_bytes"] = copied.bytes;
  out["copied_files"] = copied.files;
  out["kept_different_files"] = moved->kept_different;
  out["new_source_dir"] = text;
  out["skipped_cloud_only"] = copied.cloud_only;
  return out;
}

}  // namespace db
