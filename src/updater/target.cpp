/*
 * Decides which folder an update writes to. resolve_target_app_bundle collects the facts about
 * this process, and choose_install_target decides from them and a look at the disk. When the
 * running program cannot be located or does not look installed, the per-user data folder is used.
 */
#include "updater/target.h"

#include <cstdlib>
#include <system_error>

namespace updater {

namespace fs = std::filesystem;

namespace {

bool is_within(const fs::path& path, const fs::path& tree) {
  if (tree.empty()) return false;
  std::error_code ec;
  // Resolves links and ".." so that two spellings of one folder compare equal; if that fails, the
  // path is only tidied as text.
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) p = path.lexically_normal();
  fs::path t = fs::weakly_canonical(tree, ec);
  if (ec) t = tree.lexically_normal();
  // For the tree /a/b, /a/b/c gives "c" and /a/b itself gives ".", both within; /a/x gives "../x",
  // which is not.
  auto rel = p.lexically_relative(t);
  return !rel.empty() && *rel.begin() != "..";
}

fs::path default_target(const TargetInputs& in) {
  // An empty or relative XDG_DATA_HOME is ignored in favour of the home folder.
  fs::path data = in.xdg_data_home && !in.xdg_data_home->empty() && fs::path(*in.xdg_data_home).is_absolute()
                      ? fs::path(*in.xdg_data_home)
                      : in.home / ".local" / "share";
  return data / "tessorin" / "Tessorin";
}

}  // namespace

fs::path choose_install_target(const TargetInputs& in) {
  if (!in.executable) return default_target(in);
  const fs::path dir = in.executable->parent_path();
  std::error_code ec;
  bool runtime_beside = fs::is_regular_file(dir / "runtime" / "core" / "schema.sql", ec);
  // A program run from its source or build tree must not have that tree replaced by a release.
  if (!runtime_beside || is_within(dir, in.source_dir) || is_within(dir, in.build_dir)) return default_target(in);
  return dir;
}

fs::path resolve_target_app_bundle() {
  TargetInputs in;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the executable stays unset and the default folder is chosen.
  if (!ec) in.executable = exe;
  in.source_dir = TESSORIN_SOURCE_DIR;
  in.build_dir = TESSORIN_BINARY_DIR;
  if (const char* x = std::getenv("XDG_DATA_HOME")) in.xdg_data_home = x;
  if (const char* h = std::getenv("HOME")) in.home = h;
  else if (const char* p = std::getenv("USERPROFILE")) in.home = p;
  else in.home = fs::current_path(ec);
  return choose_install_target(in);
}

}  // namespace updater
