/*
 * Chooses where an export goes and reserves the file name there. The folder is worked out from the
 * case's rows and the folders now on disk, the stem from the title, and the claim then creates the
 * folder and an empty file that holds the name. Only the claim writes to disk; its result goes to
 * the release function, which can be called whether or not the export succeeded.
 */
#include "db/export_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "db/case_folders.h"
#include "db/repair.h"
#include "db/vault.h"
#include "util/text.h"

namespace db {

namespace fs = std::filesystem;

namespace {

// Counted in characters, not bytes. At up to 4 bytes each in UTF-8, 48 characters take at most 192
// bytes, and "_999.docx" adds 9, which stays below the usual limit of 255 for a file name.
constexpr std::size_t kTitleStemChars = 48;
constexpr int kLastNumber = 999;

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::optional<fs::path> project_folder(Connection& conn, std::string_view case_id) {
  auto v = conn.query_value<std::optional<std::string>>("SELECT source_dir FROM cases WHERE id = ?1", case_id);
  // Three layers are checked in turn: the query failed, no such case, and a NULL folder. Each one
  // sends the caller on to the evidence folders.
  if (!v || !*v || !**v) return std::nullopt;
  const std::string dir = util::trim(***v);
  if (dir.empty() || !is_dir_safely_online(dir)) return std::nullopt;
  return fs::path(dir);
}

// The folders of the case's evidence files in import order, with repeats.
std::vector<fs::path> evidence_folders(Connection& conn, const fs::path& data_root, std::string_view case_id) {
  std::vector<fs::path> out;
  // The order matters because the first folder can become the answer; rowid settles equal times so
  // that the choice is stable.
  auto st = conn.query("SELECT file_rel_path FROM raw_files WHERE case_id = ?1 ORDER BY created_at ASC, rowid ASC",
                       case_id);
  if (!st) return out;
  while (true) {
    auto row = st->step();
    // A read error ends the list like the last row does, and the folders found so far are used.
    if (!row || !*row) return out;
    if (st->column_type(0) != SQLITE_TEXT) continue;
    fs::path p = st->get<std::string>(0);
    if (!p.is_absolute()) p = data_root / p;
    p = canonical_or_given(p);
    if (p.has_parent_path() && is_dir(p.parent_path())) out.push_back(p.parent_path());
  }
}

bool has_two_distinct(const std::vector<fs::path>& folders) {
  // Comparing with the first is enough: if all equal the first, no two differ. An empty list skips
  // the loop, so front() is not called on it.
  for (const auto& f : folders)
    if (f != folders.front()) return true;
  return false;
}

}  // namespace

fs::path resolve_default_deliverable_export_dir(const fs::path& db_path, const fs::path& data_root,
                                                std::string_view case_id) {
  const fs::path fallback = data_root / "out" / "exports" / "deliverables";
  auto conn = open_conn(db_path);
  if (!conn) return fallback;
  if (auto project = project_folder(*conn, case_id)) return *project / kDeliveryFolderName;
  const std::vector<fs::path> folders = evidence_folders(*conn, data_root, case_id);
  if (folders.empty()) return fallback;
  if (has_two_distinct(folders)) {
    auto common = common_ancestor_dir(folders);
    if (common && is_dir(*common) && !is_overly_broad_dir(*common, data_root)) return *common / kDeliveryFolderName;
  }
  // Reached when all evidence shares one folder, and also when the common ancestor was missing or
  // too broad. The folder is returned as it is, without a delivery subfolder.
  return folders.front();
}

std::string deliverable_name_from_title(std::string_view title) {
  std::string name = util::trim(replace_reserved_filename_chars(util::truncate_chars(title, kTitleStemChars)));
  return name.empty() ? std::string(kDefaultDeliverableName) : name;
}

std::expected<ClaimedExportPath, std::string> claim_default_export_path(const fs::path& folder,
                                                                        const std::string& name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (int n = 1; n <= kLastNumber; ++n) {
    const fs::path candidate = folder / (n == 1 ? name + ".docx" : name + "_" + std::to_string(n) + ".docx");
    // O_CREAT with O_EXCL tests and creates in one step, so two exports running at once cannot
    // take the same name. A symbolic link at the name counts as existing, even a dangling one.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return ClaimedExportPath{candidate, true};
    }
    // Only a taken name is worth another number; an error such as a denied folder would repeat for
    // each of them.
    if (errno != EEXIST) return ClaimedExportPath{candidate, false};
  }
  return std::unexpected("导出法院标准 Word 文档失败: 「" + name + ".docx」至「" + name + "_" +
                         std::to_string(kLastNumber) + ".docx」均已存在");
}

void release_export_claim(const ClaimedExportPath& claim) {
  if (!claim.claimed) return;
  struct stat st {};
  // A size above 0 means the export has written its document, which must stay. lstat looks at the
  // path itself, so a link put in its place is not a regular file and is left alone.
  if (::lstat(claim.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(claim.path.c_str());
}

}  // namespace db
