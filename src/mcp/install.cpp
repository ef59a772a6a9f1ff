/*
 * Writes, removes and repairs the server entry in the configuration files of AI clients. An
 * identifier is first compared with the three clients that have several files; any other goes to
 * the single-file path, where the resolved format selects the TOML or the JSON editor. Installing
 * stops at the first failure, whereas removal visits every existing file and joins the failures
 * into one answer. The bulk install and the start-up repair both go through the same install
 * function, so a change there reaches them too.
 */
#include "mcp/install.h"

#include "db/vault.h"
#include "mcp/catalogue.h"
#include "mcp/codex_config.h"
#include "mcp/entries.h"
#include "mcp/json_config.h"
#include "mcp/locations.h"
#include "proc_util/python.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<std::string, std::string>;

// The two ~/.workbuddy files always, the other two candidates when their folder exists.
std::vector<fs::path> workbuddy_install_targets() {
  // Depends on the order of the candidate list: the two ~/.workbuddy files must stay in front, and
  // the list must hold at least two paths.
  const auto candidates = workbuddy_candidate_paths();
  std::vector<fs::path> targets(candidates.begin(), candidates.begin() + 2);
  for (std::size_t i = 2; i < candidates.size(); ++i)
    if (folder_exists(candidates[i].parent_path())) targets.push_back(candidates[i]);
  return targets;
}

// Merges `entry` into each target in order; the first failure ends it.
std::expected<void, std::string> merge_into_each(const std::vector<fs::path>& targets, const util::Json& entry) {
  for (const auto& t : targets)
    if (auto r = merge_json_mcp_value(t, entry); !r) return r;
  return {};
}

// Serves the clients that have one file. An identifier that resolves to no path is answered with
// the request to paste the JSON by hand, and nothing is written.
Outcome install_single_file(const McpInvocation& inv, std::string_view id) {
  auto target = resolve_client_path(id);
  if (!target) return std::unexpected(std::string("该客户端请直接复制上方 JSON 配置粘贴到其 MCP 设置中"));
  // The TOML block also carries the working folder; the JSON entry built here gets only the
  // command and its arguments.
  auto written = target->format == "toml"
                     ? merge_codex_toml_block(target->path, build_codex_toml_block(inv.command, inv.args, inv.cwd))
                     : merge_json_mcp_value(target->path, build_mcp_server_json_obj(inv.command, inv.args));
  if (!written) return std::unexpected(written.error());
  return "✓ 已成功连接到 " + target->label + "！请退出并重新打开一次 " + target->label +
         "，即可直接在对话里查阅您勾选的案件。";
}

// Removes the entry from every existing file; the failures, as texts.
std::vector<std::string> remove_from_existing(const std::vector<fs::path>& paths) {
  std::vector<std::string> failures;
  for (const auto& p : paths) {
    // A missing file is no failure. Relative paths count as missing too, so the "~/..." paths used
    // without a home folder are passed over.
    if (!path_exists(p)) continue;
    if (auto r = remove_json_mcp_entry(p); !r) failures.push_back(proc_util::clean_display_path(p) + ": " + r.error());
  }
  return failures;
}

Outcome removal_answer(const std::vector<std::string>& failures, std::string success) {
  if (failures.empty()) return success;
  std::string joined;
  // The separator goes in front of every text but the first: "a: x" and "b: y" become "a: x；b: y".
  for (const auto& f : failures) joined += (joined.empty() ? "" : "；") + f;
  return std::unexpected("以下配置未能移除 tessorin: " + joined);
}

Outcome uninstall_single_file(std::string_view id) {
  auto target = resolve_client_path(id);
  if (!target) return std::unexpected(std::string("该客户端不支持自动卸载，请在其设置中手动移除"));
  auto removed = target->format == "toml" ? remove_codex_toml_block(target->path) : remove_json_mcp_entry(target->path);
  if (!removed) return std::unexpected(removed.error());
  return "已从 " + target->label + " 配置中移除 tessorin（原文件已备份 .bak）";
}

// One file with the entry is enough here, while is_kimi_installed asks for a complete entry in
// every target; the start-up repair uses the gap between the two.
bool kimi_entry_somewhere() {
  for (const auto& p : kimi_candidate_paths())
    if (is_json_tessorin_installed(p)) return true;
  return false;
}

}  // namespace

// The HTTP file comes first, and if it fails the settings file is left untouched. The two entries
// differ in kind: one points at the running service, the other starts a process from the
// invocation.
Outcome write_gemini_entries(const McpInvocation& inv, const PersistedMcpHttpConfig& http) {
  if (auto r = merge_json_mcp_value(gemini_mcp_config_path(), build_gemini_http_mcp_json_obj(http.port, http.token)); !r)
    return std::unexpected(r.error());
  if (auto r = merge_json_mcp_value(gemini_cli_settings_path(), build_mcp_server_json_obj(inv.command, inv.args)); !r)
    return std::unexpected(r.error());
  return "✓ 已成功启动本机常驻只读守护（127.0.0.1:" + std::to_string(http.port) +
         "）并连接到 Gemini 桌面版 / Antigravity / Gemini CLI！请完全退出并重开一次 Gemini（⌘Q 后重开）即可直接调阅案件。";
}

Outcome install_mcp_config(state::AppState& app, std::string_view id) {
  const McpInvocation inv = resolve_mcp_invocation(app);
  if (id == "gemini_cli") {
    // The service has to come first, because the entry needs the port and token it returns. If it
    // cannot be brought up, neither Gemini file is changed.
    auto http = ensure_macos_mcp_http_daemon(app);
    if (!http) return std::unexpected(http.error());
    return write_gemini_entries(inv, *http);
  }
  if (id == "workbuddy") {
    if (auto r = merge_into_each(workbuddy_install_targets(), build_mcp_server_json_obj(inv.command, inv.args)); !r)
      return std::unexpected(r.error());
    return std::string("✓ 已成功连接到 WorkBuddy！请重启或新开 WorkBuddy 对话窗口，直接说出案件名称即可查阅您勾选的案件。");
  }
  if (id == "kimi_work") {
    const auto entry = build_kimi_mcp_server_json_obj(inv.command, inv.args, inv.cwd);
    if (auto r = merge_into_each(kimi_install_target_paths(), entry); !r) return std::unexpected(r.error());
    return std::string(
        "✓ 已成功连接到 Kimi Work 桌面端与 Kimi Code（支持实时热加载，已关闭工具延迟隐藏）！现在直接在 Kimi Work "
        "新开一个任务即可查阅您勾选的案件。");
  }
  // Reached by the single-file clients and by unknown identifiers alike; the latter are turned
  // away when the path is resolved.
  return install_single_file(inv, id);
}

Outcome uninstall_mcp_config(state::AppState&, std::string_view id) {
  if (id == "gemini_cli") {
    auto failures = remove_from_existing(gemini_candidate_paths());
    // Runs even when a file could not be edited, so a failed removal still takes the background
    // service down; the failures are reported afterwards.
    unload_macos_mcp_launch_agent(true);
    return removal_answer(failures, "已从 Gemini / Antigravity 配置中移除 tessorin 并清理后台守护（原文件已备份 .bak）");
  }
  if (id == "workbuddy")
    return removal_answer(remove_from_existing(workbuddy_candidate_paths()),
                          "已从 WorkBuddy 配置中移除 tessorin（原文件已备份 .bak）");
  if (id == "kimi_work")
    return removal_answer(remove_from_existing(kimi_candidate_paths()),
                          "已从 Kimi Work / Kimi Code 配置中移除 tessorin（原文件已备份 .bak）");
  return uninstall_single_file(id);
}

// The count covers successes only: three installed and one failed give a count of 3 with one text
// under "failed".
util::OrderedJson to_json(const InstallAllResult& r) {
  return {{"count", r.installed.size()}, {"failed", r.failed}, {"installed", r.installed}};
}

InstallAllResult install_all_detected_mcp_configs(state::AppState& app) {
  InstallAllResult result;
  // The client list is fetched once before the loop, so files written for one client do not change
  // which later ones count as detected. A failure is noted and the loop goes on.
  for (const auto& profile : get_mcp_client_configs(app).clients) {
    if (!profile.can_auto_install || !profile.detected) continue;
    auto r = install_mcp_config(app, profile.id);
    if (r) result.installed.push_back(profile.name);
    else result.failed.push_back(profile.name + ": " + r.error());
  }
  return result;
}

void heal_installed_mcp_configs_on_startup(state::AppState& app) {
  try {
    (void)db::ensure_schema(app.get_db_path(), app.vault_root);
    // Either sign is enough: a unit file without the entry, or the entry without the unit, brings
    // the service up and rewrites both Gemini files.
    if (is_json_tessorin_installed(gemini_mcp_config_path()) || path_exists(macos_launch_agent_plist_path()))
      (void)install_mcp_config(app, "gemini_cli");
    // Rewrites only when something is lacking. If ~/.kimi holds the entry but ~/.kimi-code
    // appeared later without one, all current targets are written again; if all are complete, none
    // is touched.
    if (kimi_entry_somewhere() && !is_kimi_installed()) (void)install_mcp_config(app, "kimi_work");
  } catch (const std::exception&) {
    // Nothing the repair meets is reported: the commands show the state.
  }
}

}  // namespace mcp
