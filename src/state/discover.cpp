/*
 * Chooses the data root, the database file and the interpreter at start-up, and refreshes the
 * engine folders kept in the data root. DiscoveryInputs collects the facts about the process, and
 * discover_paths combines them with the environment variables, which come first. When a runtime
 * folder lies near the program, its engine folders are synced into the root before the interpreter
 * is picked. File system calls report through error codes instead of throwing, so a path that
 * cannot be examined counts as absent.
 */
#include "state/discover.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "util/private_paths.h"
#include "util/text.h"

namespace state {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSystemPython = "/usr/bin/python3";

// An environment variable that is set and not empty: an empty data root or
// database path would silently resolve against the current folder.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The file's text; empty when it cannot be read or is not UTF-8.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return "";
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad() || !util::is_valid_utf8(text)) return "";
  return text;
}

// Without either variable the result is the current folder, so the data root built on it becomes a
// relative path.
fs::path home_folder() {
  if (auto h = env_value("HOME")) return *h;
  if (auto h = env_value("USERPROFILE")) return *h;
  return ".";
}

std::optional<fs::path> runtime_interpreter(const fs::path& runtime) {
  for (const char* rel : {"python/bin/python3", "python/python.exe"})
    if (path_exists(runtime / rel)) return runtime / rel;
  return std::nullopt;
}

// A bare "python3" would be whichever interpreter comes first on PATH (a
// version manager's, conda's), which lacks the engine's Debian packages.
fs::path fallback_interpreter(const fs::path& root, const std::optional<fs::path>& system_python) {
  for (const char* rel : {".venv/bin/python3", ".venv/Scripts/python.exe"})
    if (path_exists(root / rel)) return root / rel;
  if (system_python) return *system_python;
  return "python3";
}

std::string error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

DiscoveryInputs DiscoveryInputs::from_process() {
  DiscoveryInputs in;
  std::error_code ec;
  // On Linux this link names the running program's file. When it cannot be read, `executable`
  // stays unset and no runtime folder is looked for.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) in.executable = exe;
  in.source_dir = TESSORIN_SOURCE_DIR;
  fs::path cwd = fs::current_path(ec);
  if (!ec) in.current_dir = cwd;
  if (path_exists(kSystemPython)) in.system_python = kSystemPython;
  return in;
}

// For /opt/app/bin/prog the candidates are /opt/app/Resources/runtime,
// /opt/app/bin/resources/runtime and /opt/app/bin/runtime, in that order. Requiring the schema
// file keeps an unrelated folder of the same name from being chosen.
std::optional<fs::path> find_runtime_folder(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  const fs::path dir = executable->parent_path();
  for (const fs::path& candidate :
       {dir.parent_path() / "Resources" / "runtime", dir / "resources" / "runtime", dir / "runtime"})
    if (path_exists(candidate / "core" / "schema.sql")) return candidate;
  return std::nullopt;
}

bool runtime_copy_is_current(const fs::path& runtime, const fs::path& root) {
  const std::string source = util::trim(read_text(runtime / "runtime_stamp.txt"));
  const std::string stored = util::trim(read_text(root / ".runtime_stamp"));
  // A runtime without a stamp is never current, so it is copied again at each start.
  if (source.empty() || source != stored) return false;
  for (const char* rel : kRuntimeSentinels) {
    std::error_code ec;
    if (!fs::exists(root / rel, ec)) return false;
    if (!fs::exists(runtime / rel, ec)) continue;  // nothing to compare with
    std::error_code e1, e2;
    // The sizes catch a file in the root that was cut short or edited to another length while the
    // stamp still matches.
    auto ours = fs::file_size(root / rel, e1);
    auto theirs = fs::file_size(runtime / rel, e2);
    if (e1 || e2 || ours != theirs) return false;
  }
  return true;
}

void sync_runtime(const fs::path& runtime, const fs::path& root) {
  if (runtime_copy_is_current(runtime, root)) return;
  const std::string source_stamp = read_text(runtime / "runtime_stamp.txt");
  std::error_code ec;
  fs::remove(root / ".runtime_stamp", ec);
  bool complete = true;
  for (const char* name : {"core", "engines"}) {
    // A folder the runtime lacks does not count as incomplete, so the stamp can still be written.
    if (!path_exists(runtime / name)) continue;  // the root's folder stays as it is
    // The copy only adds and overwrites, so without this removal files dropped from the newer
    // runtime would linger in the root.
    fs::remove_all(root / name, ec);
    if (!copy_dir_recursive(runtime / name, root / name)) complete = false;
  }
  // Leaving without a stamp makes the next runtime_copy_is_current answer false, which triggers
  // the retry. The stamp is written untrimmed, which is harmless because both sides are trimmed
  // when compared.
  if (!complete || util::trim(source_stamp).empty()) return;
  std::ofstream out(root / ".runtime_stamp", std::ios::binary | std::ios::trunc);
  out << source_stamp;
}

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected("无法创建目录 " + destination.string() + ": " + error_text(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected("无法读取目录 " + source.string() + ": " + error_text(ec));
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were finished. Only the check of `ec` after the loop tells the two cases apart.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name == ".DS_Store" || name == "__pycache__") continue;
    // The status is that of the entry itself, not of a link's target, so a link to a parent folder
    // cannot cause endless recursion.
    fs::file_status st = entry.symlink_status(ec);
    if (ec) return std::unexpected(error_text(ec));
    const fs::path target = destination / entry.path().filename();
    if (fs::is_regular_file(st)) {
      fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected("无法复制文件 " + entry.path().string() + ": " + error_text(ec));
      // A separate error code keeps a refused permission change from failing the copy.
      std::error_code ignored;
      fs::permissions(target, st.permissions(), fs::perm_options::replace, ignored);
    } else if (fs::is_directory(st)) {
      if (auto r = copy_dir_recursive(entry.path(), target); !r) return r;
    }
    // Links, sockets and devices are not part of the engine.
  }
  if (ec) return std::unexpected("无法读取目录 " + source.string() + ": " + error_text(ec));
  return {};
}

// The root comes from the first match: the environment variable, a runtime folder, the source
// checkout, then the current folder. Only the runtime branch creates folders and syncs, so a root
// named by the variable is used as it stands.
DiscoveredPaths discover_paths(const DiscoveryInputs& inputs) {
  DiscoveredPaths out;
  std::optional<fs::path> runtime_python;
  if (auto root = env_value("TESSORIN_VAULT_ROOT")) {
    out.vault_root = *root;
  } else if (auto runtime = find_runtime_folder(inputs.executable)) {
    out.vault_root = home_folder() / "Library" / "Application Support" / "Tessorin";
    std::error_code ec;
    fs::create_directories(out.vault_root, ec);
    (void)util::create_private_dirs(out.vault_root / "out" / "vault");
    sync_runtime(*runtime, out.vault_root);
    // The interpreter is used from the runtime folder itself, because sync_runtime copies only
    // `core` and `engines` into the root.
    runtime_python = runtime_interpreter(*runtime);
  } else if (!inputs.source_dir.empty() && path_exists(inputs.source_dir / "core" / "schema.sql")) {
    out.vault_root = inputs.source_dir;
  } else {
    out.vault_root = inputs.current_dir.value_or(".");
  }
  // The database override is independent of the root: setting only TESSORIN_DB_PATH moves the
  // database and leaves the engine's location alone.
  if (auto db = env_value("TESSORIN_DB_PATH")) out.db_path = *db;
  else out.db_path = out.vault_root / "out" / "vault" / "tessorin.db";
  // A runtime that ships no interpreter falls through to the root's virtual environment, then the
  // system one, then a bare command name.
  out.python_path = runtime_python ? *runtime_python : fallback_interpreter(out.vault_root, inputs.system_python);
  return out;
}

}  // namespace state
