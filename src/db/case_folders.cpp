/*
 * Decides which folders a case may own and stores the chosen ones in the cases table. A folder
 * text is first made absolute, then judged by the guard, created if missing and judged again, and
 * only then written as a cleaned canonical path. The guard compares whole path components after
 * resolving links where it can, so a link is judged by its target. The plain setters store what
 * they are given without the guard; the validating functions and the automatic binding from
 * selected files go through it. The path helpers at the top are also used for the volume checks.
 */
#include "db/case_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "db/repair.h"
#include "db/vault.h"
#include "proc_util/python.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

// "/a/./b/../c/" becomes "/a/c". The size test keeps "/" from shrinking to an empty path. Parts
// named ".." are removed by text alone, without regard to links.
fs::path comparable_path(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// A folder that does not exist yet cannot be canonicalised, so links among its parents stay
// unresolved. This is why prepare_case_folder runs the guard a second time after creating one.
fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return comparable_path(ec ? p : c);
}

// Walks both paths in step and fails when p ends first or a component differs: /a does not lie
// within /a/b. An empty base has nothing to compare and contains every path.
bool path_lies_within(const fs::path& p, const fs::path& base) {
  const fs::path a = comparable_path(p), b = comparable_path(base);
  auto pi = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (pi == a.end() || *pi != *bi) return false;
  }
  return true;
}

namespace {

// A variable that is set but empty counts as unset, so an empty HOME falls through to USERPROFILE.
std::optional<fs::path> home_dir() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return fs::path(v);
  }
  return std::nullopt;
}

// The folders named in the XDG user-dirs file (XDG_DESKTOP_DIR="$HOME/桌面"),
// each with its key ("DESKTOP").
std::vector<std::pair<std::string, fs::path>> xdg_user_dir_entries(const fs::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
  const fs::path file =
      (config != nullptr && *config == '/' ? fs::path(config) : home / ".config") / "user-dirs.dirs";
  std::vector<std::pair<std::string, fs::path>> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (line.rfind("XDG_", 0) != 0 || eq == std::string::npos || !line.substr(0, eq).ends_with("_DIR")) continue;
    // Cuts "XDG_" (4) and "_DIR" (4) off the name: in XDG_DESKTOP_DIR= the equals sign is at 15,
    // and 15 - 8 = 7 characters from position 4 give DESKTOP.
    std::string key = line.substr(4, eq - 8);
    std::string value = util::trim(line.substr(eq + 1));
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // What follows $HOME begins with a slash, and joining an absolute path would discard home;
    // relative_path takes the slash off. Values that are neither under $HOME nor absolute are
    // dropped.
    if (value.rfind("$HOME", 0) == 0) out.emplace_back(key, home / fs::path(value.substr(5)).relative_path());
    else if (!value.empty() && value.front() == '/') out.emplace_back(key, fs::path(value));
  }
  return out;
}

std::vector<fs::path> xdg_user_dirs(const fs::path& home) {
  std::vector<fs::path> out;
  for (auto& [key, dir] : xdg_user_dir_entries(home)) out.push_back(std::move(dir));
  return out;
}

// A folder on another device than its parent is a mount point. "/" is its own parent and gives
// false here; the guard refuses it earlier. A missing folder gives false too.
bool is_mount_point(const fs::path& p) {
  struct stat self {}, parent {};
  if (::stat(p.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((p / "..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

// Matches these folders alone, not what lies in them: /home is refused here, /home/u/case is not.
bool is_system_folder(const fs::path& c) {
  static const std::array<std::string_view, 11> kSystem = {"/Users", "/Volumes", "/tmp", "/private/tmp",
                                                           "/private/var", "/home", "/root", "/media",
                                                           "/mnt",   "/srv",     "/opt"};
  for (auto s : kSystem)
    if (c == fs::path(s)) return true;
  return false;
}

// Below a volume root /run/media/<user>/<volume> or a network share
// /run/user/<uid>/gvfs/<mount>: the user's own disks and shares.
bool is_below_run_mount(const fs::path& c) {
  // "/" counts as a part. /run/media/u/USB/case has 6 and passes, while the volume
  // /run/media/u/USB has 5 and stays refused. In the same way /run/user/1000/gvfs/share/case has
  // 7. The size is tested first so that the indexed parts exist.
  const std::vector<fs::path> parts(c.begin(), c.end());  // "/", "run", ...
  if (parts.size() >= 6 && parts[2] == "media") return true;
  return parts.size() >= 7 && parts[2] == "user" && parts[4] == "gvfs";
}

// The system's own trees, refused with everything inside them.
bool is_inside_system_tree(const fs::path& c) {
  for (std::string_view root : {"/usr", "/var", "/etc", "/boot", "/proc", "/sys", "/dev", "/run"})
    if (path_lies_within(c, fs::path(root))) return !is_below_run_mount(c);
  return false;
}

// The parent test needs no mounted disk and so also catches a leftover folder such as /media/usb.
// The mount test adds volumes mounted anywhere else.
bool is_volume_root(const fs::path& c) {
  const fs::path parent = c.parent_path();
  for (std::string_view v : {"/Volumes", "/media", "/mnt", "/run/media"})
    if (parent == fs::path(v)) return true;
  return is_mount_point(c);
}

// Compares whole components at any depth, so "WXWork" is refused but "WXWork copy" is not. Only
// the recycle bin's name is matched without regard to case.
bool has_special_component(const fs::path& c) {
  static const std::array<std::string_view, 8> kNames = {".Trash",        "WXWork",         "WeChat Files",
                                                         "xwechat_files", "Tencent Files",  "com.tencent.qq",
                                                         "com.tencent.xinWeChat", "com.tencent.WeWorkMac"};
  for (const auto& part : c) {
    const std::string name = part.native();
    if (!util::is_valid_utf8(name)) continue;
    for (auto n : kNames)
      if (name == n) return true;
    if (util::ascii_lower(name) == "$recycle.bin") return true;
    if (name.rfind(".Trash-", 0) == 0) return true;  // the trash of a removable volume
  }
  return false;
}

// Uses two kinds of rule. The folders in exact are refused themselves but may hold case folders:
// ~/Documents is refused, ~/Documents/case1 passes. Those in inside are refused with everything
// below them. Both sides are canonical where possible, so a Documents folder linked to another
// disk is still recognised. Without a home folder none of this applies.
bool is_home_or_inside_app_data(const fs::path& c) {
  const auto home = home_dir();
  if (!home) return false;
  std::vector<fs::path> exact = {*home};
  for (const char* sub : {"Desktop", "Downloads", "Documents", "Pictures", "Videos", "Movies", "Music", "Public",
                          "Library", "Templates"})
    exact.push_back(*home / sub);
  for (auto& d : xdg_user_dirs(*home)) exact.push_back(std::move(d));
  for (const auto& e : exact)
    if (c == canonical_or_given(e)) return true;

  // Dot-folders directly inside home hold settings, keys and application
  // data (~/.ssh, ~/.config), never evidence.
  const fs::path h = canonical_or_given(*home);
  if (path_lies_within(c, h) && c != h) {
    // Steps over the components of home: /home/u has three, so for /home/u/.ssh/keys this stops at
    // ".ssh". The test c != h guarantees that there is a component to look at.
    auto first = c.begin();
    std::advance(first, std::distance(h.begin(), h.end()));
    if (first->native().starts_with(".")) return true;
  }
  std::vector<fs::path> inside;
  for (const char* sub : {"Containers", "Group Containers", "Caches", "Mail", "Application Support"})
    inside.push_back(*home / "Library" / sub);
  inside.push_back(*home / "snap");
  for (const auto& i : inside)
    if (path_lies_within(c, canonical_or_given(i))) return true;
  return false;
}

}  // namespace

std::optional<fs::path> home_folder() { return home_dir(); }

std::optional<fs::path> xdg_user_dir(const fs::path& home, std::string_view key) {
  std::optional<fs::path> found;
  for (auto& [k, dir] : xdg_user_dir_entries(home))
    if (k == key) found = std::move(dir);  // the last line wins, as for the shell
  return found;
}

bool is_overly_broad_dir(const fs::path& path, const fs::path& data_root) {
  const fs::path c = canonical_or_given(path);
  // The file-system root has no relative part.
  if (c.empty() || c.relative_path().empty()) return true;
  if (is_system_folder(c) || is_inside_system_tree(c) || is_volume_root(c)) return true;
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) {
    fs::path t = fs::canonical(tmp, ec);
    if (!ec && c == comparable_path(t)) return true;
  }
  // This call sets ec anew, so trouble with the temporary folder above does not skip the test.
  fs::path root = fs::canonical(data_root, ec);
  if (!ec) {
    root = comparable_path(root);
    // Both directions matter: with the data root at /d/app, the folder /d/app/x lies inside it and
    // /d contains it, and both are refused.
    if (path_lies_within(c, root) || path_lies_within(root, c)) return true;
  }
  if (has_special_component(c)) return true;
  return is_home_or_inside_app_data(c);
}

namespace {

// Shared by both bindings; project chooses source_dir over filing_dir. Stores the trimmed text
// without looking at the disk.
Result<CaseSummary> set_dir_column(const fs::path& db_path, std::string_view case_id,
                                   const std::optional<std::string>& dir, bool project) {
  std::optional<std::string> value;
  if (dir) {
    std::string t = util::trim(*dir);
    if (!t.empty()) value = std::move(t);
  }
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Two whole statements, because a column name cannot be a bound parameter.
  auto changed = conn->execute(project ? "UPDATE cases SET source_dir = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2"
                                       : "UPDATE cases SET filing_dir = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                               value, case_id);
  if (!changed)
    return std::unexpected((project ? "记录案件基本工作目录失败: " : "记录标准案卷目录失败: ") + changed.error());
  if (*changed == 0) return std::unexpected("案件不存在: " + std::string(case_id));
  // Runs after the new source_dir is stored and before the re-read, so the answered case already
  // shows a filing folder bound by the repair.
  if (project) heal_single_case_filing_dir_binding(*conn, case_id);
  return read_case_summary(*conn, case_id);
}

}  // namespace

Result<CaseSummary> set_case_source_dir(const fs::path& db_path, std::string_view case_id,
                                        const std::optional<std::string>& dir) {
  return set_dir_column(db_path, case_id, dir, true);
}

Result<CaseSummary> set_case_filing_dir(const fs::path& db_path, std::string_view case_id,
                                        const std::optional<std::string>& dir) {
  return set_dir_column(db_path, case_id, dir, false);
}

Result<fs::path> absolute_case_folder(std::string_view text) {
  const std::string t = util::trim(text);
  fs::path path(t);
  if (t == "~" || t.starts_with("~/")) {
    // Without a home folder "~/x" stays relative and is refused below. "~other/x" is not expanded
    // and ends the same way.
    if (auto home = home_dir()) path = *home / fs::path(t.substr(1)).relative_path();
  }
  if (!path.is_absolute()) return std::unexpected(kRelativeDirMessage + t);
  return path;
}

Result<fs::path> check_case_folder(std::string_view text, const fs::path& data_root) {
  auto path = absolute_case_folder(text);
  if (!path) return path;
  std::error_code ec;
  // symlink_status does not follow a link, so a dangling link counts as present and is refused as
  // not a folder, instead of being taken for a missing one to create.
  const bool present = fs::exists(fs::symlink_status(*path, ec));
  if (present && !fs::is_directory(*path, ec)) return std::unexpected("所选路径不是有效文件夹: " + path->string());
  if (is_overly_broad_dir(*path, data_root)) return std::unexpected(kOverlyBroadDirMessage);
  return path;
}

Result<fs::path> prepare_case_folder(std::string_view text, const fs::path& data_root) {
  // Nothing is created where no case folder may be.
  auto path = check_case_folder(text, data_root);
  if (!path) return path;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) {
    fs::create_directories(*path, ec);
    if (ec) return std::unexpected("无法创建项目文件夹 " + path->string() + ": " + ec.message());
  }
  // Asked again because the path may have changed, or been made by someone else, since the first
  // check.
  if (!fs::is_directory(*path, ec)) return std::unexpected("所选路径不是有效文件夹: " + path->string());
  // Before creation the path could only be judged as written. Now it can be canonicalised, so a
  // parent that is a link into a refused place shows up here.
  if (is_overly_broad_dir(*path, data_root)) return std::unexpected(kOverlyBroadDirMessage);
  fs::path canonical = fs::canonical(*path, ec);
  return ec ? *path : canonical;
}

namespace {

Result<CaseSummary> bind_checked(const fs::path& db_path, const fs::path& data_root, std::string_view case_id,
                                 const std::string& text, bool project) {
  auto folder = prepare_case_folder(text, data_root);
  if (!folder) return std::unexpected(folder.error());
  // Stores the folder as prepared, not the text as typed, so a link is replaced by its target.
  return set_dir_column(db_path, case_id, proc_util::clean_display_path(*folder), project);
}

}  // namespace

Result<CaseSummary> validate_and_bind_case_source_dir(const fs::path& db_path, const fs::path& data_root,
                                                      std::string_view case_id, const std::optional<std::string>& dir) {
  // Answered here because set_case_source_dir would take an absent folder as a request to unbind.
  if (!dir) {
    auto conn = open_conn(db_path);
    if (!conn) return std::unexpected(conn.error());
    return read_case_summary(*conn, case_id);
  }
  const std::string text = util::trim(*dir);
  if (text.empty()) return set_case_source_dir(db_path, case_id, std::nullopt);
  return bind_checked(db_path, data_root, case_id, text, true);
}

Result<CaseSummary> validate_and_bind_case_filing_dir(const fs::path& db_path, const fs::path& data_root,
                                                      std::string_view case_id, const std::optional<std::string>& dir) {
  const std::string text = dir ? util::trim(*dir) : std::string();
  if (text.empty()) return set_case_filing_dir(db_path, case_id, std::nullopt);
  return bind_checked(db_path, data_root, case_id, text, false);
}

// Keeps the first path's components and shortens them to the part shared with each further path:
// /a/b/x and /a/b/y/z leave "/", "a", "b". Absolute paths share at least "/", so unrelated ones
// give "/" rather than nothing; the caller has to refuse such a result.
std::optional<fs::path> common_ancestor_dir(const std::vector<fs::path>& paths) {
  if (paths.empty()) return std::nullopt;
  std::vector<fs::path> common(paths[0].begin(), paths[0].end());
  for (std::size_t i = 1; i < paths.size(); ++i) {
    if (common.empty()) return std::nullopt;
    std::size_t n = 0;
    for (auto it = paths[i].begin(); it != paths[i].end() && n < common.size() && *it == common[n]; ++it) ++n;
    if (n == 0) return std::nullopt;
    common.resize(n);
  }
  fs::path out;
  for (const auto& c : common) {
    if (c == "." && !out.empty()) continue;
    if (c.empty()) continue;  // a trailing separator
    out /= c;
  }
  return out;
}

Result<CaseDirs> get_case_all_dirs(const fs::path& db_path, std::string_view case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->query("SELECT source_dir, filing_dir, local_mirror_dir FROM cases WHERE id = ?1", case_id);
  if (!st) return std::unexpected("查询案件目录失败: " + st.error());
  auto row = st->step();
  if (!row) return std::unexpected("查询案件目录失败: " + row.error());
  if (!*row) return std::unexpected(std::string("查询案件目录失败: ") + kNoRows);
  CaseDirs dirs;
  // Read by position, so the indexes must follow the column order of the SELECT.
  dirs.source_dir = st->get<std::optional<std::string>>(0);
  dirs.filing_dir = st->get<std::optional<std::string>>(1);
  dirs.local_mirror_dir = st->get<std::optional<std::string>>(2);
  return dirs;
}

// An existing project folder always wins and is answered as stored. Otherwise a candidate is
// derived from the selection, must pass the guard and must not lie in the filing folder. Each way
// of failing to find one gives nothing.
std::optional<std::string> auto_bind_case_source_dir_from_selection(const fs::path& db_path,
                                                                    const fs::path& data_root,
                                                                    std::string_view case_id,
                                                                    const std::vector<std::string>& selected) {
  auto conn = open_conn(db_path);
  if (!conn) return std::nullopt;
  auto st = conn->query("SELECT source_dir, filing_dir FROM cases WHERE id = ?1", case_id);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  auto source = st->get<std::optional<std::string>>(0);
  auto filing = st->get<std::optional<std::string>>(1);
  if (source && !util::trim(*source).empty()) return source;

  std::vector<fs::path> folders, parents;
  for (const auto& s : selected) {
    std::string t = util::trim(s);
    if (t.empty()) continue;
    std::error_code ec;
    // Follows links; entries that are missing or cannot be read are skipped, and the others still
    // count.
    auto status = fs::status(t, ec);
    if (ec || !fs::exists(status)) continue;
    fs::path c = canonical_or_given(t);
    if (fs::is_directory(status)) folders.push_back(c);
    else if (c.has_parent_path() && c.parent_path() != c) parents.push_back(c.parent_path());
  }
  fs::path candidate;
  // A selected folder outranks files, and the first one is taken if there are several. Files count
  // through their parents: /c/a/1.pdf and /c/b/2.pdf give /c.
  if (!folders.empty()) {
    candidate = folders.front();
  } else if (parents.empty()) {
    return std::nullopt;
  } else if (std::all_of(parents.begin(), parents.end(), [&](const fs::path& p) { return p == parents[0]; })) {
    candidate = parents[0];
  } else {
    auto common = common_ancestor_dir(parents);
    if (!common) return std::nullopt;
    candidate = *common;
  }
  // Also stops a shared ancestor that is too wide, such as "/" or the home folder.
  if (is_overly_broad_dir(candidate, data_root)) return std::nullopt;
  if (filing && !util::trim(*filing).empty()) {
    fs::path f = canonical_or_given(util::trim(*filing));
    // Refuses the filing folder itself and anything inside it. A candidate that contains the
    // filing folder is accepted.
    if (path_lies_within(comparable_path(candidate), f)) return std::nullopt;
  }
  std::string text = proc_util::clean_display_path(candidate);
  (void)conn->execute("UPDATE cases SET source_dir = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", text, case_id);
  return text;
}

}  // namespace db
