// The mirror's default place, its status and the synchronisation from the
// project folder into the mirror.
#include "db/mirror_sync.h"

#include <pwd.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "db/case_folders.h"
#include "db/files.h"
#include "db/mirror_scan.h"
#include "db/vault.h"
#include "proc_util/python.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;
using namespace mirror_detail;

namespace mirror_detail {

std::string path_text(const fs::path& p) { return util::from_utf8_lossy(p.native()); }

// Has three outcomes: an error, an empty optional when something already occupies `to` and nothing
// was copied, or the bytes copied. An empty file gives 0 bytes, so callers must test the optional
// and not the number.
Result<std::optional<std::uint64_t>> copy_if_free(const fs::path& from, const fs::path& to) {
  if (entry_exists(to)) return std::optional<std::uint64_t>{};
  auto bytes = copy_preserving_mtime(from, to);
  if (!bytes) return std::unexpected(bytes.error());
  return std::optional<std::uint64_t>{*bytes};
}

}  // namespace mirror_detail

namespace {

constexpr const char* kLocalConflictLabel = "本机离线保留";

// A case's name and folder columns (unreadable texts as absent, blanks
// trimmed away).
struct CaseRow {
  std::string name;
  std::optional<std::string> source_dir, local_mirror_dir;
};

// Reads the statement's current row, so step() must have returned a row first.
std::optional<std::string> text_column(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_TEXT) return std::nullopt;
  return st.get<std::string>(col);
}

// A column holding only blanks becomes absent here, so callers need to test only the optional to
// know whether a folder is bound.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = util::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

bool is_name_reserved(char32_t c) {
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      // Control characters: U+0000 to U+001F, and U+007F to U+009F.
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// Reserved characters are replaced one for one, then the name is trimmed and cut at 36. Only ASCII
// letters and digits of the id are used, six at most, after every leading "case_" is removed: id
// "case_ab-12cd34ef" with name "A/B" gives "A_B_ab12cd". An id that yields no characters adds no
// suffix.
std::string mirror_folder_name(std::string_view case_id, std::string_view case_name) {
  std::string name;
  for (std::size_t pos = 0; pos < case_name.size();) {
    const char32_t c = util::next_scalar(case_name, pos);
    util::append_utf8(name, is_name_reserved(c) ? U'_' : c);
  }
  name = util::truncate_chars(util::trim(name), 36);
  if (name.empty()) name = "案件离线镜像";
  std::string_view id = case_id;
  while (id.starts_with("case_")) id.remove_prefix(5);
  std::string short_id;
  for (char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum && short_id.size() < 6) short_id += c;
  }
  return short_id.empty() ? name : name + "_" + short_id;
}

// HOME, USERPROFILE, then the account's entry in the password database.
std::optional<fs::path> mirror_home() {
  if (auto home = home_folder()) return home;
  struct passwd pw {}, *found = nullptr;
  // The strings in `pw` point into this buffer, so the path is built from them before the function
  // returns. A result of 0 with a null `found` means the account has no entry; a home that is not
  // absolute is refused.
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir == '/')
    return fs::path(found->pw_dir);
  return std::nullopt;
}

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A case that does not exist is an error too, with the same prefix as an SQL failure and kNoRows
// as its text.
Result<CaseRow> read_case_row(Connection& conn, std::string_view case_id) {
  auto st = conn.query("SELECT name, source_dir, local_mirror_dir FROM cases WHERE id = ?1", case_id);
  if (!st) return std::unexpected("查询案件失败: " + st.error());
  auto row = st->step();
  if (!row) return std::unexpected("查询案件失败: " + row.error());
  if (!*row) return std::unexpected(std::string("查询案件失败: ") + kNoRows);
  return CaseRow{st->get<std::string>(0), trimmed(text_column(*st, 1)), trimmed(text_column(*st, 2))};
}

}  // namespace

// Absent values are written as null rather than left out, so every key is present in each answer.
util::OrderedJson to_json(const CaseMirrorStatus& s) {
  util::OrderedJson j;
  j["case_id"] = s.case_id;
  j["source_dir"] = s.source_dir ? util::OrderedJson(*s.source_dir) : util::OrderedJson(nullptr);
  j["source_online"] = s.source_online;
  j["is_external_or_nas"] = s.is_external_or_nas;
  j["local_mirror_dir"] = s.local_mirror_dir ? util::OrderedJson(*s.local_mirror_dir) : util::OrderedJson(nullptr);
  j["mirror_online"] = s.mirror_online;
  j["mirror_synced_at"] = s.mirror_synced_at ? util::OrderedJson(*s.mirror_synced_at) : util::OrderedJson(nullptr);
  j["mirror_file_count"] = s.mirror_file_count;
  j["mirror_total_bytes"] = s.mirror_total_bytes;
  j["unsynced_local_files"] = s.unsynced_local_files;
  return j;
}

util::OrderedJson to_json(const CaseMirrorSyncResult& r) {
  util::OrderedJson j;
  j["copied_files"] = r.copied_files;
  j["unchanged_files"] = r.unchanged_files;
  j["skipped_cloud_only"] = r.skipped_cloud_only;
  j["pushed_to_source"] = r.pushed_to_source;
  j["pulled_from_source"] = r.pulled_from_source;
  j["conflict_renamed"] = r.conflict_renamed;
  j["copied_bytes"] = r.copied_bytes;
  j["case_summary"] = to_json(r.case_summary);
  j["status"] = to_json(r.status);
  j["warnings"] = r.warnings;
  return j;
}

// Only computes a path and creates nothing; prepare_sync_into checks and creates the folder. The
// place beside the database is used only when no home folder can be found.
fs::path default_case_mirror_dir(const fs::path& db_path, const fs::path& data_root, std::string_view case_id,
                                 std::string_view case_name) {
  const std::string folder = mirror_folder_name(case_id, case_name);
  if (auto home = mirror_home()) {
    fs::path docs = *home / "Documents";
    // A DOCUMENTS entry that names the home folder itself is passed over, as is one that is not an
    // existing folder; "Documents" under the home folder is tried then.
    if (auto xdg = xdg_user_dir(*home, "DOCUMENTS"); xdg && comparable_path(*xdg) != comparable_path(*home) &&
                                                     is_folder(*xdg))
      docs = *xdg;
    // Without a documents folder the home folder itself holds the mirrors:
    // the database's folder lies inside the data root, where no mirror may be.
    const fs::path base = is_folder(docs) ? docs : *home;
    return base / "Tessorin_离线案卷" / folder;
  }
  const fs::path holder = db_path.has_parent_path() ? db_path.parent_path() : data_root;
  return holder / "offline_mirrors" / folder;
}

// Opens its own connection and reads the disk afresh at each call. With no mirror folder, or one
// that is not there, the mirror counts keep their defaults and the call still succeeds.
Result<CaseMirrorStatus> get_case_mirror_status(const fs::path& db_path, std::string_view case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->query("SELECT source_dir, local_mirror_dir, mirror_synced_at FROM cases WHERE id = ?1", case_id);
  if (!st) return std::unexpected("案件不存在: " + st.error());
  auto row = st->step();
  if (!row) return std::unexpected("案件不存在: " + row.error());
  if (!*row) return std::unexpected(std::string("案件不存在: ") + kNoRows);
  CaseMirrorStatus s;
  s.case_id = std::string(case_id);
  s.source_dir = trimmed(text_column(*st, 0));
  s.local_mirror_dir = trimmed(text_column(*st, 1));
  s.mirror_synced_at = text_column(*st, 2);
  if (s.source_dir) {
    s.source_online = is_dir_safely_online(*s.source_dir);
    s.is_external_or_nas = is_external_or_network_dir_text(*s.source_dir);
  }
  if (s.local_mirror_dir && is_folder(*s.local_mirror_dir)) {
    const fs::path root(*s.local_mirror_dir);
    s.mirror_online = true;
    const FileStatsMap baseline = load_mirror_baseline(root);
    FileStatsMap files;
    // Cloud placeholders in the mirror are counted only because the scan asks for a counter; the
    // status does not report them.
    std::uint64_t cloud = 0;
    collect_mirror_tree_stats(root, root, files, cloud);
    for (const auto& [rel, stat] : files) {
      ++s.mirror_file_count;
      s.mirror_total_bytes = add_saturating(s.mirror_total_bytes, stat.size);
      auto b = baseline.find(rel);
      // Counts files that are new or changed since the baseline; a file the baseline lists but the
      // mirror lacks is not counted. With baseline a [10,100], b [5,100] and a scan of a [10,100],
      // b [7,160], c [1,170], the result is 3 files, 18 bytes and 2 unsynced (b and c).
      if (b == baseline.end() || !(b->second == stat)) ++s.unsynced_local_files;
    }
  }
  return s;
}

namespace {

// The source is filled in first because the mirror is checked against it; both are resolved paths
// once prepare_sync_into returns.
struct SyncRoots {
  fs::path source, mirror;
};

// True when anything at all is inside the folder.
bool holds_entries(const fs::path& folder) {
  std::error_code ec;
  return fs::directory_iterator(folder, ec) != fs::directory_iterator();
}

// The mirror folder a synchronisation will use, refused before anything is
// created: relative, external, too broad, or the project folder's equal,
// parent or child (links resolved as far as the path exists).
Result<fs::path> planned_mirror_root(const std::string& text, const fs::path& source, const fs::path& data_root) {
  auto absolute = absolute_case_folder(text);
  if (!absolute) return absolute;
  if (is_external_or_network_dir_text(util::trim(path_text(*absolute))))
    return std::unexpected("本机离线镜像目录必须位于电脑内置本机磁盘（请勿选择 /Volumes 外置盘或网络共享盘）。");
  std::error_code ec;
  // weakly_canonical resolves the part that exists and appends the rest, so a link leading into
  // the project folder is noticed although the mirror folder itself may not exist yet. If
  // resolving fails, the checks run on the absolute path.
  fs::path planned = fs::weakly_canonical(*absolute, ec);
  planned = comparable_path(ec ? *absolute : planned);
  if (is_overly_broad_dir(planned, data_root))
    return std::unexpected("请勿直接将整个「桌面」「下载」或系统根目录设为镜像目录，请选择专属子文件夹。");
  // Both directions are needed: a mirror inside the project folder would be scanned as project
  // files, and a project folder inside the mirror would be scanned as mirror files.
  if (path_lies_within(planned, source) || path_lies_within(source, planned))
    return std::unexpected("本机离线镜像目录不能与原项目文件夹相同或互相嵌套。");
  // Gives back the path as asked for, not the resolved one; the caller resolves it again after
  // creating it.
  return absolute;
}

// Steps up to the point where both roots are known and checked.
Result<SyncRoots> prepare_sync_into(const fs::path& db_path, const fs::path& data_root, std::string_view case_id,
                                    const CaseRow& row, const std::optional<std::string>& custom) {
  if (!row.source_dir)
    return std::unexpected("当前案件尚未绑定主项目文件夹，请先选择项目文件夹后再建立本机离线镜像。");
  // Tested before any folder is created, so an unmounted project folder leaves nothing behind on
  // the local disk.
  if (!is_dir_safely_online(*row.source_dir))
    return std::unexpected("当前无法访问主项目文件夹（可能 NAS 或外置盘尚未挂载）：" + *row.source_dir);
  SyncRoots roots{canonical_or_given(*row.source_dir), {}};
  std::string text;
  // A folder given by the caller wins over the recorded one, and that over the default. A blank
  // text counts as not given.
  if (auto given = trimmed(custom)) text = *given;
  else if (row.local_mirror_dir) text = *row.local_mirror_dir;
  else text = path_text(default_case_mirror_dir(db_path, data_root, case_id, row.name));
  auto planned = planned_mirror_root(text, roots.source, data_root);
  if (!planned) return std::unexpected(planned.error());
  std::error_code ec;
  fs::create_directories(*planned, ec);
  if (ec)
    return std::unexpected("无法创建本机离线镜像目录 " + proc_util::clean_display_path(*planned) + ": " + ec.message());
  // Resolved only now, since the whole path exists only after create_directories.
  roots.mirror = canonical_or_given(*planned);
  // A folder the case is not bound to yet becomes a mirror only when empty
  // or already one: a release later deletes what the synchronisations put
  // there, and nothing of the user's may be mistaken for that.
  const bool bound = row.local_mirror_dir && canonical_or_given(*row.local_mirror_dir) == roots.mirror;
  if (!bound && !entry_exists(roots.mirror / kMirrorBaselineName) && holds_entries(roots.mirror))
    return std::unexpected("离线镜像目录已有其他文件，请选择空文件夹: " + proc_util::clean_display_path(roots.mirror));
  return roots;
}

// Gathers what happens to each file during one run; save_baseline_after_sync_into needs both sets
// to decide what is recorded and under which origin.
struct SyncIntoState {
  CaseMirrorSyncResult result;
  std::set<std::string> held_back;  // kept out of the new baseline
  std::set<std::string> copied;     // written from the project folder
};

// Every write into the mirror must be reported here. Without the entry in `copied`, a replaced
// file that the old baseline did not know would be recorded as having started in the mirror, and a
// release would then leave it behind.
void count_copy(SyncIntoState& state, const std::string& rel, std::uint64_t bytes) {
  ++state.result.copied_files;
  state.result.copied_bytes = add_saturating(state.result.copied_bytes, bytes);
  state.copied.insert(rel);
}

// One file of the project folder; an error ends the synchronisation.
Status sync_one_into(const SyncRoots& roots, const std::string& rel, const FileStat& src, const FileStatsMap& mirror,
                     const FileStatsMap& baseline, SyncIntoState& state) {
  // Example with baseline [10,100] and project file [12,200]: a mirror file still at [10,100] is
  // simply overwritten, while one at [11,150] was edited locally, so it is hashed and, if
  // different, renamed before the copy.
  const fs::path s = roots.source / rel, m = roots.mirror / rel;
  auto& r = state.result;
  auto in_mirror = mirror.find(rel);
  if (in_mirror == mirror.end()) {
    // Missing from the scan does not mean the place is free: a link, a folder or a cloud
    // placeholder may sit there, so copy_if_free looks at the disk again.
    auto copied = copy_if_free(s, m);
    if (!copied) return std::unexpected(copied.error());
    if (*copied) count_copy(state, rel, **copied);
    else r.warnings.push_back("本机离线镜像中同名位置已有未登记的内容，未覆盖：" + path_text(m));
    return {};
  }
  // Equal size and time are taken as equal content; nothing is read.
  if (in_mirror->second == src) {
    ++r.unchanged_files;
    return {};
  }
  auto b = baseline.find(rel);
  const bool untouched = b != baseline.end() && b->second == in_mirror->second;
  if (!untouched) {
    // A hash that fails on either side counts as a difference, so the local version is kept rather
    // than overwritten. With equal content only the times differ, and the mirror's file is left as
    // it is.
    auto a = sha256_file_quick(s), c = sha256_file_quick(m);
    if (a && c && *a == *c) {
      ++r.unchanged_files;
      return {};
    }
    // The local edit must be moved away before the copy, which overwrites `m`. The kept file gets
    // a name beside it, such as "a_本机离线保留.docx" for "a.docx".
    const fs::path keep = unique_conflict_path(m, kLocalConflictLabel);
    std::error_code ec;
    fs::rename(m, keep, ec);
    if (ec) {
      // The local edit stays where it is and is not recorded as in step.
      r.warnings.push_back("本机离线修改的文件无法改名保留，未用项目文件夹的版本覆盖：" + path_text(m) + "（" +
                           ec.message() + "）");
      // Left out of the new baseline, the file counts as unsynced in the status, and a release is
      // refused while it does.
      state.held_back.insert(rel);
      return {};
    }
    ++r.conflict_renamed;
  }
  // Reached when the mirror's file was unchanged since the baseline or has just been renamed away.
  auto bytes = copy_preserving_mtime(s, m);
  if (!bytes) return std::unexpected(bytes.error());
  count_copy(state, rel, *bytes);
  return {};
}

// The baseline after a synchronisation into the mirror: the fresh scan's
// files that the project folder also holds. A file keeps the origin it had;
// one the baseline did not know and the synchronisation did not write was
// there before it: it started in the mirror.
void save_baseline_after_sync_into(const fs::path& mirror, const FileStatsMap& source, const FileStatsMap& before,
                                   const MirrorBaseline& old, const SyncIntoState& state) {
  FileStatsMap fresh, next;
  std::set<std::string> started;
  std::uint64_t ignored = 0;
  // A new scan is needed because the copies and renames have changed the tree since `before` was
  // taken.
  collect_mirror_tree_stats(mirror, mirror, fresh, ignored);
  for (const auto& [rel, stat] : fresh) {
    // Conflict copies just made are normally absent from the project folder, so they stay out of
    // the baseline and count as unsynced until carried back.
    if (!source.contains(rel) || state.held_back.contains(rel)) continue;
    next[rel] = stat;
    // For example, a file present on both sides with equal statistics, unknown to the old baseline
    // and not copied, is recorded as the user's own.
    const bool was_there = before.contains(rel) && !old.files.contains(rel) && !state.copied.contains(rel);
    // The origin is kept from run to run: a path once listed stays listed while it is recorded,
    // even after the project folder's version has replaced its content.
    if (old.started_in_mirror.contains(rel) || was_there) started.insert(rel);
  }
  save_mirror_baseline(mirror, next, started);
}

}  // namespace

Result<CaseMirrorSyncResult> sync_case_offline_mirror(const fs::path& db_path, const fs::path& data_root,
                                                      std::string_view case_id,
                                                      const std::optional<std::string>& custom_mirror_dir) {
  SyncIntoState state;
  CaseMirrorSyncResult& r = state.result;
  {
    // This connection lives only in the inner block, so it is closed before get_case_mirror_status
    // opens its own.
    auto conn = open_conn(db_path);
    if (!conn) return std::unexpected(conn.error());
    auto row = read_case_row(*conn, case_id);
    if (!row) return std::unexpected(row.error());
    auto roots = prepare_sync_into(db_path, data_root, case_id, *row, custom_mirror_dir);
    if (!roots) return std::unexpected(roots.error());

    // The old baseline and both scans are taken before the first copy, because sync_one_into
    // judges each file by the state before this run.
    const MirrorBaseline baseline = read_mirror_baseline(roots->mirror);
    FileStatsMap source, mirror;
    collect_mirror_tree_stats(roots->source, roots->source, source, r.skipped_cloud_only);
    std::uint64_t ignored = 0;
    collect_mirror_tree_stats(roots->mirror, roots->mirror, mirror, ignored);
    // Only the project folder's files are visited, so a file deleted there is not deleted from the
    // mirror. The first error returns before the baseline and the case row are written.
    for (const auto& [rel, stat] : source) {
      if (auto done = sync_one_into(*roots, rel, stat, mirror, baseline.files, state); !done)
        return std::unexpected(done.error());
    }
    // Files only in the mirror stay out of the baseline: they are still to
    // be carried back.
    save_baseline_after_sync_into(roots->mirror, source, mirror, baseline, state);

    // Stores the resolved path, and only after the baseline has been written.
    auto updated = conn->execute(
        "UPDATE cases SET local_mirror_dir = ?1, mirror_synced_at = datetime('now', 'localtime'), "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
        path_text(roots->mirror), case_id);
    if (!updated) return std::unexpected("更新案件离线镜像记录失败: " + updated.error());
    auto summary = read_case_summary(*conn, case_id);
    if (!summary) return std::unexpected(summary.error());
    r.case_summary = std::move(*summary);
  }
  // Read after the baseline and the case row are updated, so it shows this run's outcome, with any
  // conflict copies counted as unsynced.
  auto status = get_case_mirror_status(db_path, case_id);
  if (!status) return std::unexpected(status.error());
  r.status = std::move(*status);
  // This direction writes nothing to the project folder, so every copy counts as pulled.
  r.pushed_to_source = 0;
  r.pulled_from_source = r.copied_files;
  // `r` is a reference into `state`, so without std::move the result would be copied on return.
  return std::move(r);
}

}  // namespace db
