#include "db/case_folders.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "db/repair.h"
#include "db/vault.h"
#include "proc_util/python.h"
#include "util/text.h"

namespace db {
namespace fs = std::filesystem;

namespace {

// The path without "." parts and without a trailing separator, so that
// /a/b and /a/b/ compare equal component by component.
fs::path comparable(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return comparable(ec ? p : c);
}

// True when `p` equals `base` or lies inside it.
bool starts_with(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

std::optional<fs::path> home_dir() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return fs::path(v);
  }
  return std::nullopt;
}

// The folders named in the XDG user-dirs file (XDG_DESKTOP_DIR="$HOME/桌面").
std::vector<fs::path> xdg_user_dirs(const fs::path& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const fs::path file =
      (config != nullptr && *config == '/' ? fs::path(config) : home / ".config") / "user-dirs.dirs";
  std::vector<fs::path> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    if (line.rfind("XDG_", 0) != 0 || eq == std::string::npos || !line.substr(0, eq).ends_with("_DIR")) continue;
    std::string value = util::trim(line.substr(eq + 1));
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) out.push_back(home / fs::path(value.substr(5)).relative_path());
    else if (!value.empty() && value.front() == '/') out.push_back(fs::path(value));
  }
  return out;
}

bool is_mount_point(const fs::path& p) {
  struct stat self {}, parent {};
  if (::stat(p.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return false;
  if (::stat((p / "..").c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

bool is_system_folder(const fs::path& c) {
  static const std::array<std::string_view, 20> kSystem = {
      "/Users", "/Volumes", "/tmp",      "/private/tmp", "/var", "/private/var", "/home",
      "/root",  "/media",   "/mnt",      "/run/media",   "/srv", "/opt",         "/usr",
      "/etc",   "/run",     "/boot",     "/dev",         "/proc", "/sys"};
  for (auto s : kSystem)
    if (c == fs::path(s)) return true;
  return false;
}

bool is_volume_root(const fs::path& c) {
  const fs::path parent = c.parent_path();
  for (std::string_view v : {"/Volumes", "/media", "/mnt", "/run/media"})
    if (parent == fs::path(v)) return true;
  return is_mount_point(c);
}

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

  std::vector<fs::path> inside;
  for (const char* sub : {"Containers", "Group Containers", "Caches", "Mail", "Application Support"})
    inside.push_back(*home / "Library" / sub);
  for (const char* sub : {".cache", ".config", ".local", ".var", "snap", ".thunderbird", ".mozilla"})
    inside.push_back(*home / sub);
  for (const auto& i : inside)
    if (starts_with(c, canonical_or_given(i))) return true;
  return false;
}

}  // namespace

bool is_overly_broad_dir(const fs::path& path, const fs::path& data_root) {
  const fs::path c = canonical_or_given(path);
  if (c.empty() || c.relative_path().empty()) return true;
  if (is_system_folder(c) || is_volume_root(c)) return true;
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) {
    fs::path t = fs::canonical(tmp, ec);
    if (!ec && c == comparable(t)) return true;
  }
  fs::path root = fs::canonical(data_root, ec);
  if (!ec) {
    root = comparable(root);
    if (starts_with(c, root) || starts_with(root, c)) return true;
  }
  if (has_special_component(c)) return true;
  return is_home_or_inside_app_data(c);
}

namespace {

Result<CaseSummary> set_dir_column(const fs::path& db_path, std::string_view case_id,
                                   const std::optional<std::string>& dir, bool project) {
  std::optional<std::string> value;
  if (dir) {
    std::string t = util::trim(*dir);
    if (!t.empty()) value = std::move(t);
  }
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto changed = conn->execute(project ? "UPDATE cases SET source_dir = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2"
                                       : "UPDATE cases SET filing_dir = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                               value, case_id);
  if (!changed)
    return std::unexpected((project ? "记录案件基本工作目录失败: " : "记录标准案卷目录失败: ") + changed.error());
  if (*changed == 0) return std::unexpected("案件不存在: " + std::string(case_id));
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

Result<CaseSummary> validate_and_bind_case_source_dir(const fs::path& db_path, const fs::path& data_root,
                                                      std::string_view case_id, const std::optional<std::string>& dir) {
  if (!dir) {
    auto conn = open_conn(db_path);
    if (!conn) return std::unexpected(conn.error());
    return read_case_summary(*conn, case_id);
  }
  const std::string text = util::trim(*dir);
  if (text.empty()) return set_case_source_dir(db_path, case_id, std::nullopt);
  const fs::path path(text);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec)) && !fs::exists(path, ec)) {
    // Nothing is created where no case folder may be.
    if (is_overly_broad_dir(path, data_root)) return std::unexpected(kOverlyBroadDirMessage);
    fs::create_directories(path, ec);
    if (ec) return std::unexpected("无法创建项目文件夹 " + text + ": " + ec.message());
  }
  if (!fs::is_directory(path, ec)) return std::unexpected("所选路径不是有效文件夹: " + text);
  if (is_overly_broad_dir(path, data_root)) return std::unexpected(kOverlyBroadDirMessage);
  fs::path canonical = fs::canonical(path, ec);
  if (ec) canonical = path;
  return set_case_source_dir(db_path, case_id, proc_util::clean_display_path(canonical));
}

}  // namespace db
