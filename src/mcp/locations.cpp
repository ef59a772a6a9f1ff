/*
 * Works out where each client's configuration lies and which of several files applies. Every path
 * is built on the home or configuration folder, which are looked up anew on each call, so a
 * changed environment shows at once. The existence tests refuse relative paths, which keeps the
 * "~" fallback from being looked up in the working folder. Install and repair take their target
 * lists from here, and the Kimi completeness check reads entries back through the JSON lookup.
 */
#include "mcp/locations.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "mcp/app_detect.h"
#include "mcp/json_config.h"
#include "util/text.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

// A variable that is set but empty comes back as an empty string, not as nothing; choose_home is
// what rejects it.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> passwd_home() {
  struct passwd pw {}, *found = nullptr;
  std::vector<char> buf(16384);
  // A return of 0 with a null result means the account has no entry, so both are tested. The
  // strings of the entry lie in the local buffer, so the folder is copied before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return std::nullopt;
  return std::string(found->pw_dir);
}

fs::path under_home(const char* rel) { return home_base() / rel; }

}  // namespace

std::optional<fs::path> choose_home(const std::optional<std::string>& home, const std::optional<std::string>& userprofile,
                                    const std::optional<std::string>& passwd) {
  // An unusable value passes the turn to the next source: with HOME empty, USERPROFILE "me" and an
  // account folder of /home/me, the answer is /home/me.
  for (const auto* v : {&home, &userprofile, &passwd}) {
    if (!*v || (*v)->empty() || !util::is_valid_utf8(**v)) continue;
    fs::path p(**v);
    if (p.is_absolute()) return p;
  }
  return std::nullopt;
}

std::optional<fs::path> home_dir() { return choose_home(env_text("HOME"), env_text("USERPROFILE"), passwd_home()); }

fs::path home_base() { return home_dir().value_or(fs::path("~")); }

fs::path config_home() {
  // A relative value such as "conf" is ignored and ~/.config is used.
  if (auto c = env_text("XDG_CONFIG_HOME"); c && fs::path(*c).is_absolute()) return fs::path(*c);
  return under_home(".config");
}

fs::path claude_desktop_config_path() { return config_home() / "Claude" / "claude_desktop_config.json"; }
fs::path claude_code_config_path() { return under_home(".claude.json"); }
fs::path cursor_config_path() { return under_home(".cursor/mcp.json"); }
fs::path codex_config_path() { return under_home(".codex/config.toml"); }
fs::path windsurf_config_path() { return under_home(".codeium/windsurf/mcp_config.json"); }
fs::path gemini_mcp_config_path() { return under_home(".gemini/config/mcp_config.json"); }
fs::path gemini_cli_settings_path() { return under_home(".gemini/settings.json"); }
fs::path kimi_code_config_path() { return under_home(".kimi-code/mcp.json"); }
fs::path kimi_legacy_config_path() { return under_home(".kimi/mcp.json"); }
fs::path kimi_desktop_root_dir() { return config_home() / "kimi-desktop"; }
fs::path kimi_desktop_daimon_mcp_path() {
  return kimi_desktop_root_dir() / "daimon-share/daimon/runtime/kimi-code/home/mcp.json";
}
fs::path kimi_standalone_daimon_mcp_path() { return under_home(".kimi/daimon/runtime/kimi-code/home/mcp.json"); }

std::vector<fs::path> gemini_candidate_paths() { return {gemini_mcp_config_path(), gemini_cli_settings_path()}; }

std::vector<fs::path> kimi_candidate_paths() {
  return {kimi_desktop_daimon_mcp_path(), kimi_code_config_path(), kimi_legacy_config_path(),
          kimi_standalone_daimon_mcp_path()};
}

// The order carries meaning: installation always writes the first two, and the primary path is the
// first of the four that exists.
std::vector<fs::path> workbuddy_candidate_paths() {
  return {under_home(".workbuddy/.mcp.json"), under_home(".workbuddy/mcp.json"), under_home(".codebuddy/.mcp.json"),
          config_home() / "WorkBuddy" / "mcp.json"};
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return p.is_absolute() && ::stat(p.c_str(), &st) == 0;
}

bool folder_exists(const fs::path& p) {
  struct stat st {};
  return p.is_absolute() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A client that has not written its file yet still counts: ~/.cursor/mcp.json may be absent as
// long as ~/.cursor exists.
bool detect_client_dir(const fs::path& p) {
  if (path_exists(p)) return true;
  return p.has_parent_path() && path_exists(p.parent_path());
}

namespace {

bool kimi_desktop_present() { return detect_macos_app(kKimiApps) || folder_exists(kimi_desktop_root_dir()); }

}  // namespace

// Looks for the application and its folders, not for the configuration file, so the path returned
// may not exist yet.
fs::path kimi_primary_config_path() {
  if (kimi_desktop_present()) return kimi_desktop_daimon_mcp_path();
  if (folder_exists(under_home(".kimi-code"))) return kimi_code_config_path();
  return kimi_legacy_config_path();
}

std::vector<fs::path> kimi_install_target_paths() {
  std::vector<fs::path> targets;
  if (kimi_desktop_present()) targets.push_back(kimi_desktop_daimon_mcp_path());
  if (folder_exists(under_home(".kimi-code"))) targets.push_back(kimi_code_config_path());
  if (folder_exists(under_home(".kimi"))) targets.push_back(kimi_legacy_config_path());
  // This folder lies inside ~/.kimi, so when it exists the legacy file above is a target as well.
  if (folder_exists(under_home(".kimi/daimon"))) targets.push_back(kimi_standalone_daimon_mcp_path());
  // With no trace of Kimi found, the desktop and ~/.kimi-code files are still named, so an
  // installation has somewhere to write.
  if (targets.empty()) targets = {kimi_desktop_daimon_mcp_path(), kimi_code_config_path()};
  return targets;
}

// Measured against the targets of this moment, so a Kimi folder that appears later can turn a
// complete installation into an incomplete one.
bool is_kimi_installed() {
  for (const auto& target : kimi_install_target_paths()) {
    auto entry = read_tessorin_entry(target);
    if (!entry) return false;
    auto deferred = entry->find("deferred");
    auto command = entry->find("command");
    // A missing "deferred", a non-boolean value and true all count as incomplete; only an explicit
    // false passes.
    if (deferred == entry->end() || !deferred->is_boolean() || deferred->get<bool>()) return false;
    if (command == entry->end() || !command->is_string() || command->get<std::string>().empty()) return false;
  }
  return true;
}

fs::path workbuddy_primary_config_path() {
  for (const auto& p : workbuddy_candidate_paths())
    if (path_exists(p)) return p;
  // Applies only when none of the four files exists. The ~/.codebuddy file is then chosen if its
  // folder is there and ~/.workbuddy is not; with both or neither, ~/.workbuddy wins.
  if (folder_exists(under_home(".codebuddy")) && !folder_exists(under_home(".workbuddy")))
    return under_home(".codebuddy/.mcp.json");
  return under_home(".workbuddy/.mcp.json");
}

// For WorkBuddy, Kimi and Gemini this names just one of several files; install_mcp_config and
// uninstall_mcp_config handle those three before they would ask here.
std::optional<ClientPath> resolve_client_path(std::string_view id) {
  if (id == "codex") return ClientPath{codex_config_path(), "toml", "Codex / ChatGPT"};
  if (id == "cursor") return ClientPath{cursor_config_path(), "json", "Cursor"};
  if (id == "windsurf") return ClientPath{windsurf_config_path(), "json", "Windsurf"};
  if (id == "workbuddy") return ClientPath{workbuddy_primary_config_path(), "json", "WorkBuddy"};
  if (id == "kimi_work") return ClientPath{kimi_primary_config_path(), "json", "Kimi Work"};
  if (id == "gemini_cli") return ClientPath{gemini_mcp_config_path(), "json", "Gemini / Antigravity"};
  if (id == "claude_code") return ClientPath{claude_code_config_path(), "json", "Claude Code"};
  if (id == "claude_desktop") return ClientPath{claude_desktop_config_path(), "json", "Claude Desktop"};
  return std::nullopt;
}

}  // namespace mcp
