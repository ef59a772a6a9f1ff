// Where each writable AI client keeps its MCP configuration on this
// machine, which of several files is shown and written first, and the
// file-system tests that decide whether a client looks present.
//
// Paths lie under the home folder, or under the configuration folder C
// ($XDG_CONFIG_HOME when absolute, else ~/.config) for the clients that keep
// their files there on Linux. Without a home folder every home path is the
// relative "~/..." text: shown to the user as it is, never read or written.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

// The home folder from its three sources in order: `home` (HOME),
// `userprofile` (USERPROFILE), `passwd` (the account's entry). A value that
// is empty, relative or not UTF-8 counts as unset. Nothing when none is usable.
std::optional<std::filesystem::path> choose_home(const std::optional<std::string>& home,
                                                 const std::optional<std::string>& userprofile,
                                                 const std::optional<std::string>& passwd);
// choose_home over this process's environment and account.
std::optional<std::filesystem::path> home_dir();
// The home folder, or "~" when there is none.
std::filesystem::path home_base();
// C: $XDG_CONFIG_HOME when absolute, else home_base()/.config.
std::filesystem::path config_home();

std::filesystem::path claude_desktop_config_path();  // C/Claude/claude_desktop_config.json
std::filesystem::path claude_code_config_path();     // ~/.claude.json
std::filesystem::path cursor_config_path();          // ~/.cursor/mcp.json
std::filesystem::path codex_config_path();           // ~/.codex/config.toml
std::filesystem::path windsurf_config_path();        // ~/.codeium/windsurf/mcp_config.json
std::filesystem::path gemini_mcp_config_path();      // ~/.gemini/config/mcp_config.json
std::filesystem::path gemini_cli_settings_path();    // ~/.gemini/settings.json
std::filesystem::path kimi_code_config_path();       // ~/.kimi-code/mcp.json
std::filesystem::path kimi_legacy_config_path();     // ~/.kimi/mcp.json
std::filesystem::path kimi_desktop_root_dir();       // C/kimi-desktop
std::filesystem::path kimi_desktop_daimon_mcp_path();
std::filesystem::path kimi_standalone_daimon_mcp_path();

// mcp_config.json, then settings.json.
std::vector<std::filesystem::path> gemini_candidate_paths();
// The desktop daimon file, ~/.kimi-code, ~/.kimi, the standalone daimon file.
std::vector<std::filesystem::path> kimi_candidate_paths();
// ~/.workbuddy/.mcp.json, ~/.workbuddy/mcp.json, ~/.codebuddy/.mcp.json, C/WorkBuddy/mcp.json.
std::vector<std::filesystem::path> workbuddy_candidate_paths();

// The file system answers the path's metadata (links followed). Always
// false for a relative path.
bool path_exists(const std::filesystem::path& p);
// The same, and it is a folder.
bool folder_exists(const std::filesystem::path& p);
// The path exists, or its parent folder does.
bool detect_client_dir(const std::filesystem::path& p);

// The Kimi file shown to the user and written first.
std::filesystem::path kimi_primary_config_path();
// Every Kimi file an installation writes, in order; never empty.
std::vector<std::filesystem::path> kimi_install_target_paths();
// Every install target holds a complete Kimi entry ("deferred" false, a
// non-empty "command").
bool is_kimi_installed();

// The WorkBuddy file shown and written.
std::filesystem::path workbuddy_primary_config_path();

struct ClientPath {
  std::filesystem::path path;
  std::string format;  // "json" or "toml"
  std::string label;
};
// The file that install and uninstall edit for one of the eight writable
// clients; nothing for any other identifier (compared exactly).
std::optional<ClientPath> resolve_client_path(std::string_view id);

}  // namespace mcp
