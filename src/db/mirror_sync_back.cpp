// The synchronisation from the mirror back into the project folder.
#include <set>
#include <system_error>

#include "db/case_folders.h"
#include "db/files.h"
#include "db/mirror_scan.h"
#include "db/mirror_sync.h"
#include "db/raw_file_repoint.h"
#include "db/vault.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;
using namespace mirror_detail;

namespace {

// Marks the mirror's version where it lands beside a differing project file. The synchronisation
// into the mirror uses "本机离线保留" instead, so the label shows which direction made a conflict copy.
constexpr const char* kAwayConflictLabel = "外出新增";

struct Roots {
  fs::path source, mirror;
};

// A column that is NULL, not text or only blanks counts as not bound: "  /mnt/a " gives "/mnt/a",
// "   " gives nothing.
std::optional<std::string> trimmed_text(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return std::nullopt;
  std::string t = util::trim(st.get<std::string>(col));
  if (t.empty()) return std::nullopt;
  return t;
}

// All these checks run before any file is touched, so a case that is unbound, unreachable or
// without a mirror folder fails with both folders unchanged.
Result<Roots> read_roots(Connection& conn, std::string_view case_id) {
  auto st = conn.query("SELECT source_dir, local_mirror_dir FROM cases WHERE id = ?1", case_id);
  if (!st) return std::unexpected("查询案件失败: " + st.error());
  auto row = st->step();
  if (!row) return std::unexpected("查询案件失败: " + row.error());
  if (!*row) return std::unexpected(std::string("查询案件失败: ") + kNoRows);
  const auto source = trimmed_text(*st, 0), mirror = trimmed_text(*st, 1);
  if (!source) return std::unexpected("当前案件尚未绑定主项目文件夹（NAS）。");
  if (!mirror) return std::unexpected("当前案件尚未建立本机离线镜像。");
  // With an unreachable project folder, push_one could find nothing at the target and treat edits
  // of existing files as new ones.
  if (!is_dir_safely_online(*source))
    return std::unexpected("主项目文件夹当前仍处于离线未连接状态（请先接入律所网络或挂载 NAS 磁盘）：" + *source);
  std::error_code ec;
  if (!fs::is_directory(*mirror, ec)) return std::unexpected("本机离线镜像目录不存在：" + *mirror);
  return Roots{canonical_or_given(*source), canonical_or_given(*mirror)};
}

// What a sync back wrote into the mirror: the project folder's files pulled
// in and the mirror's copies of conflict copies. Everything else the
// baseline did not know started in the mirror.
struct Placed {
  std::set<std::string> in_mirror;
};

// Used for plain pushes and conflict copies alike, so pushed_to_source includes the files counted
// in conflict_renamed.
void count_push(CaseMirrorSyncResult& r, std::uint64_t bytes) {
  ++r.pushed_to_source;
  r.copied_bytes = add_saturating(r.copied_bytes, bytes);
}

// One mirror file changed since the baseline. The project folder's file is
// never written over: a differing one gets the mirror's version beside it.
Status push_one(const Roots& roots, const std::string& rel, CaseMirrorSyncResult& r, Placed& placed) {
  const fs::path m = roots.mirror / rel, s = roots.source / rel;
  if (!entry_exists(s)) {
    auto bytes = copy_preserving_mtime(m, s);
    if (!bytes) return std::unexpected(bytes.error());
    count_push(r, *bytes);
    return {};
  }
  auto a = sha256_file_quick(m), b = sha256_file_quick(s);
  // Only two digests that were both obtained and are equal end the push here. A digest that failed
  // counts as a difference, which costs an extra copy but loses no edit.
  if (a && b && *a == *b) return {};
  const fs::path c = unique_conflict_path(s, kAwayConflictLabel);
  auto bytes = copy_preserving_mtime(m, c);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto crel = mirror_rel_text(roots.source, c)) {
    // The mirror keeps the same copy under the same name, but never over an
    // entry of its own that has that name.
    auto copied = copy_if_free(m, roots.mirror / *crel);
    // The project folder already has its copy, so a failed or refused mirror copy is no error.
    // Only a copy really made is recorded; otherwise an entry of the mirror's own would later not
    // count as started there.
    if (copied && *copied) placed.in_mirror.insert(*crel);
  }
  ++r.conflict_renamed;
  count_push(r, *bytes);
  return {};
}

Status push_and_pull(const Roots& roots, const FileStatsMap& baseline, CaseMirrorSyncResult& r, Placed& placed) {
  FileStatsMap unused, mirror;
  // This scan serves only to count the cloud-only files. Later scans count into `ignored`, so that
  // the same files are not added twice.
  collect_mirror_tree_stats(roots.source, roots.source, unused, r.skipped_cloud_only);
  std::uint64_t ignored = 0;
  collect_mirror_tree_stats(roots.mirror, roots.mirror, mirror, ignored);
  for (const auto& [rel, stat] : mirror) {
    auto b = baseline.find(rel);
    // Deletions are not pushed: a file removed from the mirror never comes up in this loop, and
    // the pull below copies it back if the project folder still lists it.
    if (b != baseline.end() && b->second == stat) continue;
    if (auto done = push_one(roots, rel, r, placed); !done) return done;
  }

  // Both trees are listed again because the push changed them. With the earlier mirror listing,
  // conflict copies just placed there would look missing and cause false warnings.
  FileStatsMap source, fresh;
  collect_mirror_tree_stats(roots.source, roots.source, source, ignored);
  collect_mirror_tree_stats(roots.mirror, roots.mirror, fresh, ignored);
  for (const auto& [rel, stat] : source) {
    auto in_mirror = fresh.find(rel);
    // A name present on both sides is never pulled, even when the two differ; it is then merely
    // left out of unchanged_files.
    if (in_mirror != fresh.end()) {
      if (in_mirror->second == stat) ++r.unchanged_files;
      continue;
    }
    auto copied = copy_if_free(roots.source / rel, roots.mirror / rel);
    if (!copied) return std::unexpected(copied.error());
    if (!*copied) {
      r.warnings.push_back("本机离线镜像中同名位置已有未登记的内容，未覆盖：" + path_text(roots.mirror / rel));
      continue;
    }
    ++r.pulled_from_source;
    r.copied_bytes = add_saturating(r.copied_bytes, **copied);
    placed.in_mirror.insert(rel);
  }
  return {};
}

}  // namespace

// Files are moved first, then the baseline, the stored paths and the sync time are written, each
// step only after the one before succeeded. If a run stops during the push, the next one finds
// plainly pushed files equal by digest and skips them.
Result<CaseMirrorSyncResult> sync_mirror_back_to_source(const fs::path& db_path, const fs::path& data_root,
                                                        std::string_view case_id) {
  CaseMirrorSyncResult r;
  {
    auto conn = open_conn(db_path);
    if (!conn) return std::unexpected(conn.error());
    auto roots = read_roots(*conn, case_id);
    if (!roots) return std::unexpected(roots.error());
    const MirrorBaseline baseline = read_mirror_baseline(roots->mirror);
    Placed placed;
    if (auto done = push_and_pull(*roots, baseline.files, r, placed); !done) return std::unexpected(done.error());
    r.copied_files = r.pushed_to_source + r.pulled_from_source;

    FileStatsMap all;
    std::uint64_t ignored = 0;
    collect_mirror_tree_stats(roots->mirror, roots->mirror, all, ignored);
    std::set<std::string> started;
    for (const auto& [rel, stat] : all) {
      // A new note.txt made in the mirror is in neither set and counts as started there; a pulled
      // file is in `placed` and does not. Earlier marks carry over while the file still exists.
      const bool unknown = !baseline.files.contains(rel) && !placed.in_mirror.contains(rel);
      if (baseline.started_in_mirror.contains(rel) || unknown) started.insert(rel);
    }
    // The baseline takes the current state of each listed file, including edits that ended as
    // conflict copies, so the next run does not push the same edit again.
    save_mirror_baseline(roots->mirror, all, started);

    const std::vector<RepointPrefix> prefixes = {{folder_prefix(path_text(roots->mirror)), true}};
    // This has to follow the push, since a raw file can be pointed at the project folder only once
    // its file is there.
    auto moved = repoint_case_raw_files(*conn, data_root, case_id, prefixes, roots->source);
    if (!moved) return std::unexpected(moved.error());
    for (const auto& p : moved->kept_different)
      r.warnings.push_back("项目文件夹中的同名文件与导入时的文件不同，证据路径未改：" + p);

    // The two times use different clocks: at 20:00 in UTC+8, mirror_synced_at gets 20:00 and
    // updated_at, which SQLite sets in UTC, gets 12:00.
    auto updated = conn->execute(
        "UPDATE cases SET mirror_synced_at = datetime('now', 'localtime'), updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?1",
        case_id);
    if (!updated) return std::unexpected("更新案件同步时间失败: " + updated.error());
    auto summary = read_case_summary(*conn, case_id);
    if (!summary) return std::unexpected(summary.error());
    r.case_summary = std::move(*summary);
  }
  auto status = get_case_mirror_status(db_path, case_id);
  if (!status) return std::unexpected(status.error());
  r.status = std::move(*status);
  return r;
}

}  // namespace db
