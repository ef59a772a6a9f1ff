/*
 * Deletes a case's local mirror in two phases: a walk over the tree first gathers the files and
 * folders that may go and the entries that forbid it, and removal starts only when nothing forbids
 * it. The case's status is read before the walk, so unsynced files refuse the release without a
 * plan being made. The database binding is cleared last, so a refusal leaves both the mirror and
 * the case row as they were.
 */
#include "db/mirror_release.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "db/case_folders.h"
#include "db/mirror_scan.h"
#include "db/mirror_sync.h"
#include "db/vault.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

// What a release would delete, and what stops it.
struct ReleasePlan {
  std::vector<fs::path> files;    // placed by a synchronisation, recorded and unchanged
  std::vector<fs::path> folders;  // deepest first
  std::vector<std::string> blockers;
};

std::string rel_or_path(const fs::path& root, const fs::path& p) {
  auto rel = mirror_rel_text(root, p);
  return rel ? *rel : mirror_detail::path_text(p);
}

// A folder is pushed only after the recursion into it returns, so children precede their parents
// in `folders` and can be removed in list order. The root is not pushed; remove_planned takes it
// by itself at the end.
void plan_folder(const fs::path& root, const fs::path& folder, const MirrorBaseline& baseline, ReleasePlan& plan) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    plan.blockers.push_back(rel_or_path(root, folder) + "/");
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      plan.blockers.push_back(rel_or_path(root, folder) + "/");
      return;
    }
    const fs::path p = it->path();
    struct stat st {};
    // lstat sees a link as a link: one that points to a folder is not entered, and since it is not
    // a regular file it ends up as a blocker.
    if (::lstat(p.c_str(), &st) != 0) {
      plan.blockers.push_back(rel_or_path(root, p));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      plan_folder(root, p, baseline, plan);
      plan.folders.push_back(p);
      continue;
    }
    // Only the root's own baseline file is exempt; a file with that name deeper down goes through
    // the ordinary test.
    if (folder == root && p.filename() == kMirrorBaselineName && S_ISREG(st.st_mode)) continue;
    const std::string rel = rel_or_path(root, p);
    auto b = baseline.files.find(rel);
    // Must be computed exactly as the scan does (whole seconds, 0 before the epoch), or unchanged
    // files would no longer equal their baseline entry.
    const FileStat now{static_cast<std::uint64_t>(st.st_size),
                       st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec)};
    const bool recorded = S_ISREG(st.st_mode) && util::is_valid_utf8(p.filename().native()) &&
                          b != baseline.files.end() && b->second == now;
    if (!recorded) plan.blockers.push_back(rel);
    else if (!baseline.started_in_mirror.contains(rel)) plan.files.push_back(p);  // the user's own files stay
  }
}

std::string blockers_message(const std::vector<std::string>& blockers) {
  std::string list;
  // With 7 blockers the message names the first five and then gives the total, 7.
  const std::size_t shown = std::min<std::size_t>(blockers.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) list += (i ? "、" : "") + blockers[i];
  if (blockers.size() > shown) list += " 等 " + std::to_string(blockers.size()) + " 项";
  return "本机离线镜像中还有未记录为已同步的内容，为免误删，未释放镜像：" + list +
         "。请先将其移出镜像目录或「回所同步」后再释放。";
}

// Removes what the plan allows and the baseline; a folder only when nothing
// is left in it. Failures are ignored (what stays was in step).
void remove_planned(const fs::path& root, const ReleasePlan& plan) {
  std::error_code ec;
  for (const auto& f : plan.files) fs::remove(f, ec);
  // The baseline file has to go before the root, which can be removed only once it is empty.
  fs::remove(root / kMirrorBaselineName, ec);
  for (const auto& d : plan.folders) fs::remove(d, ec);  // only when left empty
  fs::remove(root, ec);
}

bool has_baseline_file(const fs::path& root) {
  struct stat st {};
  return ::lstat((root / kMirrorBaselineName).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<CaseSummary> release_case_offline_mirror(const fs::path& db_path, const fs::path& data_root,
                                                std::string_view case_id) {
  auto status = get_case_mirror_status(db_path, case_id);
  if (!status) return std::unexpected(status.error());
  // This count comes from the scan, which leaves out hidden and skipped entries; plan_folder below
  // looks at those too.
  if (status->unsynced_local_files != 0)
    return std::unexpected("检测到本机离线镜像中有 " + std::to_string(status->unsynced_local_files) +
                           " 份外出新增或修改的文件尚未同步回原项目文件夹（NAS）。请先连接原目录点击「回所同步」，以免误删新材料。");
  if (status->local_mirror_dir) {
    const fs::path root(util::trim(*status->local_mirror_dir));
    std::error_code ec;
    // When any of these tests fails, nothing is deleted and control goes straight to clearing the
    // binding.
    if (fs::is_directory(root, ec) && !is_overly_broad_dir(root, data_root) && has_baseline_file(root)) {
      ReleasePlan plan;
      plan_folder(root, root, read_mirror_baseline(root), plan);
      if (!plan.blockers.empty()) return std::unexpected(blockers_message(plan.blockers));
      remove_planned(root, plan);
    }
  }
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto cleared = conn->execute(
      "UPDATE cases SET local_mirror_dir = NULL, mirror_synced_at = NULL, updated_at = CURRENT_TIMESTAMP WHERE id = ?1",
      case_id);
  if (!cleared) return std::unexpected("清理离线镜像绑定失败: " + cleared.error());
  return read_case_summary(*conn, case_id);
}

}  // namespace db
