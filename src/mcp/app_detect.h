// Whether an AI client's desktop application is installed. The Parts name
// macOS bundles ("Claude.app"); here each bundle stands for one or more
// application names that its Linux packages use, found as desktop entries
// (`<name>.desktop` or `*.<name>.desktop`, ASCII case ignored) or as
// AppImages (`<name>*.AppImage`).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace mcp {

using BundleList = std::vector<std::string_view>;

inline const BundleList kWorkBuddyApps = {"WorkBuddy.app", "CodeBuddy.app", "腾讯WorkBuddy.app"};
inline const BundleList kClaudeApps = {"Claude.app"};
inline const BundleList kCursorApps = {"Cursor.app"};
inline const BundleList kCodexApps = {"ChatGPT.app", "Codex.app"};
inline const BundleList kGeminiApps = {"Gemini.app", "Antigravity.app"};
inline const BundleList kWindsurfApps = {"Windsurf.app"};
inline const BundleList kKimiApps = {"Kimi.app"};

struct AppSearchDirs {
  std::vector<std::filesystem::path> desktop_entry_dirs;
  std::vector<std::filesystem::path> appimage_dirs;
};

// The `applications` folders of $XDG_DATA_HOME (else ~/.local/share), of
// each folder of $XDG_DATA_DIRS (else /usr/local/share and /usr/share) and of
// the user's and the system's Flatpak exports; AppImages in ~/Applications.
// Relative entries are skipped, and so are the home folders without a home.
AppSearchDirs default_app_search_dirs();

// True as soon as one of the bundles' names is found in `dirs`.
bool detect_macos_app(const BundleList& bundles, const AppSearchDirs& dirs);
// The same over default_app_search_dirs().
bool detect_macos_app(const BundleList& bundles);

}  // namespace mcp
