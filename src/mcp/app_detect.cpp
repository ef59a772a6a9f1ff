/*
 * Tells whether one of the given macOS bundles has a Linux counterpart installed, judging by file
 * names alone. Each bundle is mapped to Linux names, which are sought first among desktop entries
 * and then among AppImages; the first match ends the search. Folders come from the caller or, by
 * default, from the environment.
 */
#include "mcp/app_detect.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "mcp/locations.h"
#include "util/text.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

// The Linux application names of one bundle.
std::vector<std::string_view> names_of(std::string_view bundle) {
  // Names must be lower case, since file names are lower-cased before the comparison. A bundle not
  // listed here gets no names and so is never found.
  if (bundle == "WorkBuddy.app" || bundle == "腾讯WorkBuddy.app") return {"workbuddy"};
  if (bundle == "CodeBuddy.app") return {"codebuddy"};
  if (bundle == "Claude.app") return {"claude", "claude-desktop"};
  if (bundle == "Cursor.app") return {"cursor"};
  if (bundle == "ChatGPT.app") return {"chatgpt"};
  if (bundle == "Codex.app") return {"codex"};
  if (bundle == "Gemini.app") return {"gemini"};
  if (bundle == "Antigravity.app") return {"antigravity"};
  if (bundle == "Windsurf.app") return {"windsurf"};
  if (bundle == "Kimi.app") return {"kimi"};
  return {};
}

bool is_desktop_entry_of(const std::string& lower_file, std::string_view name) {
  const std::string own = std::string(name) + ".desktop";
  if (lower_file == own) return true;
  const std::string dotted = "." + own;
  // For "cursor", "com.example.cursor.desktop" matches but "mycursor.desktop" does not, as the dot
  // is part of the suffix. The size check refuses a bare ".cursor.desktop".
  return lower_file.size() > dotted.size() && lower_file.ends_with(dotted);
}

bool is_appimage_of(const std::string& lower_file, std::string_view name) {
  // Version and architecture may stand in between: "kimi-1.2-x86_64.appimage" matches "kimi".
  return lower_file.starts_with(name) && lower_file.ends_with(".appimage");
}

// True when a file of `dir` (links followed) matches one of `names`.
template <class Match>
bool folder_holds(const fs::path& dir, const std::vector<std::string_view>& names, Match match) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A folder that is missing or cannot be read sets `ec` and counts as holding no match, without
  // throwing.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string lower = util::ascii_lower(it->path().filename().string());
    for (auto name : names)
      if (match(lower, name) && path_exists(it->path())) return true;
  }
  return false;
}

std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // Unset, empty and relative values are treated alike, so the caller falls back to its default.
  if (v == nullptr || *v == '\0' || !fs::path(v).is_absolute()) return std::nullopt;
  return fs::path(v);
}

}  // namespace

AppSearchDirs default_app_search_dirs() {
  AppSearchDirs dirs;
  const auto home = home_dir();
  std::optional<fs::path> data_home = absolute_env("XDG_DATA_HOME");
  if (!data_home && home) data_home = *home / ".local/share";
  if (data_home) dirs.desktop_entry_dirs.push_back(*data_home / "applications");

  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = (data_dirs != nullptr && *data_dirs != '\0') ? data_dirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // For "/a:/b" (size 5) the pieces start at 0 and 3, then start becomes 6 and the loop ends.
  // Empty pieces, as in "/a::/b", are not absolute and are dropped.
  while (start <= list.size()) {
    std::size_t colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    fs::path dir(list.substr(start, colon - start));
    if (dir.is_absolute()) dirs.desktop_entry_dirs.push_back(dir / "applications");
    start = colon + 1;
  }

  if (data_home) dirs.desktop_entry_dirs.push_back(*data_home / "flatpak/exports/share/applications");
  dirs.desktop_entry_dirs.push_back("/var/lib/flatpak/exports/share/applications");
  // Without a home directory no AppImage folder is searched.
  if (home) dirs.appimage_dirs.push_back(*home / "Applications");
  return dirs;
}

bool detect_macos_app(const BundleList& bundles, const AppSearchDirs& dirs) {
  for (auto bundle : bundles) {
    const auto names = names_of(bundle);
    for (const auto& d : dirs.desktop_entry_dirs)
      if (folder_holds(d, names, is_desktop_entry_of)) return true;
    for (const auto& d : dirs.appimage_dirs)
      if (folder_holds(d, names, is_appimage_of)) return true;
  }
  return false;
}

bool detect_macos_app(const BundleList& bundles) { return detect_macos_app(bundles, default_app_search_dirs()); }

}  // namespace mcp
