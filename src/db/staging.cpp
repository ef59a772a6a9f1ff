// Staging of dropped files: the choice of the target folder and the copy of
// each dropped path; the raw-file path resolver.
#include "db/staging.h"

#include <system_error>

#include "db/case_folders.h"
#include "proc_util/python.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

// Folds a missing, empty or blank setting into nullopt, so callers test a single condition: "  "
// and no value both mean that the case has no such folder.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = util::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// Creates a folder with its parents; the system's error text on failure.
std::optional<std::string> create_failure(const std::string& dir) {
  // An existing directory leaves ec clear, so a folder that is already there counts as success.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// routed is true whenever dir came from the mirror, also for a case that has no project folder at
// all.
struct Target {
  std::string dir;
  bool routed = false;
};

// The folder dropped files go to; nothing when the case has no folder.
Result<std::optional<Target>> choose_target(const std::optional<std::string>& s, const std::optional<std::string>& m) {
  // An empty target is a success, not an error: stage_dropped_files turns it into
  // needs_source_dir.
  if (!s && !m) return std::optional<Target>{};
  const bool reachable = s && is_dir_safely_online(*s);
  const bool external = s && is_external_or_network_dir_text(*s);
  if (!m) {
    // Refused before create_failure can run: creating the path of an unmounted volume could make
    // an ordinary local folder in its place, and the files would land there.
    if (!reachable && external)
      return std::unexpected("当前无法访问外置/NAS 项目文件夹 " + *s +
                             "（尚未开启本机离线镜像）。请先挂载磁盘，或在联网时开启「外出离线镜像」。");
    if (auto err = create_failure(*s)) return std::unexpected("无法访问案件项目基础文件夹 " + *s + ": " + *err);
    return std::optional<Target>{Target{*s, false}};
  }
  if (!s) {
    if (auto err = create_failure(*m)) return std::unexpected("无法访问本机离线镜像文件夹 " + *m + ": " + *err);
    return std::optional<Target>{Target{*m, true}};
  }
  if (reachable) return std::optional<Target>{Target{*s, false}};
  // A missing local project folder is created and used. If that fails, its error is dropped and
  // the mirror takes over, so with both folders set only the mirror's error is reported.
  if (!external && !create_failure(*s)) return std::optional<Target>{Target{*s, false}};
  if (auto err = create_failure(*m)) return std::unexpected("NAS 目录离线且无法访问本机离线镜像 " + *m + ": " + *err);
  return std::optional<Target>{Target{*m, true}};
}

// Worked out once per staging and shared by the dropped paths. Copies go into target and second;
// filing only serves to recognise files already filed.
struct Folders {
  fs::path target;
  std::optional<fs::path> second;  // the mirror, while the target is the project folder
  std::optional<fs::path> filing;
};

// Blank, vanished or unsuitable paths return success, so one of them does not stop the rest; only
// a failed copy into the target is an error.
Status stage_one(const std::string& given, const Folders& f, StagingCopy& out) {
  const std::string text = util::trim(given);
  if (text.empty()) return {};
  std::error_code ec;
  const auto st = fs::status(text, ec);
  if (ec || !fs::exists(st)) return {};
  // A dropped link counts only as the regular file it leads to.
  if (fs::is_symlink(fs::symlink_status(comparable_path(text), ec)) && !fs::is_regular_file(st)) return {};
  const fs::path p = canonical_or_given(text);
  // Counts dropped paths, not files: a folder of 40 files already inside the target adds 1.
  if (path_lies_within(p, f.target) || (f.filing && path_lies_within(p, *f.filing))) {
    ++out.already_in_folder;
    return {};
  }
  // A path dropped from the mirror still goes to the target but is not copied back into the
  // mirror.
  const bool second = f.second && !path_lies_within(p, *f.second);
  std::uint64_t c2 = 0, s2 = 0;  // the mirror's copies are not counted
  if (fs::is_regular_file(st)) {
    if (auto done = copy_single_file_dedup(p, f.target, out.copied_files, out.dedup_skipped); !done) return done;
    // The result is discarded on purpose: the target already holds the file, so a mirror failure
    // does not fail the staging.
    if (second) (void)copy_single_file_dedup(p, *f.second, c2, s2);
  } else if (fs::is_directory(st)) {
    // A root such as "/" has an empty filename; joined to the target it would spill its contents
    // straight into the target folder.
    const std::string name = p.filename().native();
    if (name.empty() || !util::is_valid_utf8(name)) return {};
    if (auto done = copy_tree_into_base_dir(p, f.target / name, out.copied_files, out.dedup_skipped); !done)
      return done;
    if (second) (void)copy_tree_into_base_dir(p, *f.second / name, c2, s2);
  }
  return {};
}

}  // namespace

Result<StagingCopy> stage_dropped_files(const fs::path& db_path, const fs::path& data_root, std::string_view case_id,
                                        const std::vector<std::string>& paths,
                                        const std::optional<std::string>& fallback_source_dir) {
  // Binding comes before get_case_all_dirs, which has to see the new folder. The trimmed text only
  // decides whether to bind; the value is passed on as given.
  if (trimmed(fallback_source_dir)) {
    auto bound = validate_and_bind_case_source_dir(db_path, data_root, case_id, fallback_source_dir);
    if (!bound) return std::unexpected(bound.error());
  }
  auto dirs = get_case_all_dirs(db_path, case_id);
  if (!dirs) return std::unexpected(dirs.error());
  const auto s = trimmed(dirs->source_dir), fdir = trimmed(dirs->filing_dir), m = trimmed(dirs->local_mirror_dir);
  auto target = choose_target(s, m);
  if (!target) return std::unexpected(target.error());
  StagingCopy out;
  if (!*target) {
    out.needs_source_dir = true;
    return out;
  }
  Folders f{canonical_or_given((*target)->dir), std::nullopt, std::nullopt};
  std::error_code ec;
  // The mirror gets second copies only if it already exists; it is not created here. When routed,
  // it is the target itself and needs no second copy.
  if (!(*target)->routed && m && fs::is_directory(*m, ec)) f.second = canonical_or_given(*m);
  if (fdir && is_dir_safely_online(*fdir)) f.filing = canonical_or_given(*fdir);
  out.routed_to_offline_mirror = (*target)->routed;
  out.source_dir = util::from_utf8_lossy(f.target.native());
  // The first failed copy ends the loop, and its message replaces the counts gathered so far.
  for (const auto& p : paths)
    if (auto done = stage_one(p, f, out); !done) return std::unexpected(done.error());
  return out;
}

util::OrderedJson staging_answer(const StagingCopy& c, const util::Json& scan) {
  util::OrderedJson j;
  // Keys are written in alphabetical order to give the sorted map; a new key belongs at its sorted
  // place.
  j["already_in_folder"] = c.already_in_folder;
  j["copied_files"] = c.copied_files;
  j["dedup_skipped"] = c.dedup_skipped;
  j["needs_source_dir"] = c.needs_source_dir;
  if (c.needs_source_dir) return j;
  j["routed_to_offline_mirror"] = c.routed_to_offline_mirror;
  j["scan"] = util::OrderedJson::parse(scan.dump());
  j["source_dir"] = c.source_dir;
  return j;
}

Result<std::string> resolve_source_file_path(const fs::path& data_root, std::string_view file_rel_path) {
  const std::string rel = util::trim(file_rel_path);
  if (rel.empty()) return std::unexpected("该文书未记录原始文件路径");
  // Joining an absolute path discards the left side: root / "/etc/x" is "/etc/x".
  if (fs::path(rel).is_absolute()) return std::unexpected("拒绝访问绝对路径");
  std::error_code ec;
  const fs::path root = fs::canonical(data_root, ec);
  if (ec) return std::unexpected("无法解析 vault_root: " + ec.message());
  const fs::path joined = root / rel;
  if (!fs::exists(fs::status(joined, ec)) || ec) return std::unexpected("原始文件已不存在或已移动: " + rel);
  const fs::path real = fs::canonical(joined, ec);
  if (ec) return std::unexpected("无法解析原始文件路径: " + ec.message());
  // Checked on resolved paths, since the joined text begins with root even when it leads out: root
  // "/v" with "in/../../b" resolves to "/b".
  if (!path_lies_within(real, root)) return std::unexpected("拒绝越界访问 vault_root 之外的文件");
  return proc_util::clean_display_path(real);
}

}  // namespace db
