/*
 * Builds the client catalogue from three sources: the start command resolved from the app state,
 * the persisted HTTP service settings, and a look at folders, applications and client files on
 * this machine. get_mcp_client_configs resolves the command and the settings first,
 * render_snippets turns them into texts, and the two profile builders set those texts beside the
 * detection results. The to_json overloads then turn the finished structures into JSON with a
 * fixed key order. A client's "detected" and "installed" answers are computed separately, so one
 * can be true without the other.
 */
#include "mcp/catalogue.h"

#include "mcp/app_detect.h"
#include "mcp/codex_config.h"
#include "mcp/entries.h"
#include "mcp/http_service.h"
#include "mcp/invocation.h"
#include "mcp/json_config.h"
#include "mcp/locations.h"
#include "proc_util/python.h"
#include "util/text.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

// One text per entry shape rather than per client: `stdio` serves five of the writable profiles,
// so a change to it shows up in all five.
struct Snippets {
  std::string stdio, typed, flagged, kimi, gemini, codex;
};

// The gemini text depends on the port and token alone; the other five come from the start command.
// After a change of port only that one text differs.
Snippets render_snippets(const McpInvocation& inv, const PersistedMcpHttpConfig& http) {
  util::Json env = {{"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}};
  Snippets s;
  s.stdio = render_mcp_snippet(build_mcp_server_json_obj(inv.command, inv.args));
  s.typed = render_mcp_snippet(
      {{"type", "stdio"}, {"command", inv.command}, {"args", inv.args}, {"cwd", inv.cwd}, {"env", env}});
  s.flagged = render_mcp_snippet({{"command", inv.command}, {"args", inv.args}, {"disabled", false}, {"env", env}});
  s.kimi = render_mcp_snippet(build_kimi_mcp_server_json_obj(inv.command, inv.args, inv.cwd));
  s.gemini = render_mcp_snippet(build_gemini_http_mcp_json_obj(http.port, http.token));
  s.codex = build_codex_toml_block(inv.command, inv.args, inv.cwd);
  return s;
}

// Stops at the first path that passes; an empty list gives false. The test is a plain function
// pointer, so a lambda with captures does not fit here.
bool any_of_paths(const std::vector<fs::path>& paths, bool (*test)(const fs::path&)) {
  for (const auto& p : paths)
    if (test(p)) return true;
  return false;
}

// `rel` must be a relative path: joining with an absolute right side would throw the home folder
// away.
fs::path home_folder(const char* rel) { return home_base() / rel; }

// One sign is enough, and the checks stop at the first hit. A machine with only ~/.codebuddy and
// no application therefore still counts as having the client.
bool workbuddy_detected() {
  return detect_macos_app(kWorkBuddyApps) || folder_exists(home_folder(".workbuddy")) ||
         folder_exists(home_folder(".codebuddy")) || any_of_paths(workbuddy_candidate_paths(), detect_client_dir);
}

bool gemini_detected() {
  return detect_macos_app(kGeminiApps) || folder_exists(home_folder(".gemini")) ||
         any_of_paths(gemini_candidate_paths(), detect_client_dir);
}

// The candidates are tested with path_exists here, where the two functions above use
// detect_client_dir, so for Kimi the candidate path itself has to be there.
bool kimi_detected() {
  return detect_macos_app(kKimiApps) || folder_exists(kimi_desktop_root_dir()) ||
         folder_exists(home_folder(".kimi-code")) || folder_exists(home_folder(".kimi")) ||
         any_of_paths(kimi_candidate_paths(), path_exists);
}

// For the text shown to the user only; the detection and installed checks get the unchanged path.
std::string shown(const fs::path& p) { return proc_util::clean_display_path(p); }

// The eight writable clients, in catalogue order.
std::vector<McpClientProfile> writable_profiles(const Snippets& s, const std::string& cli,
                                                const PersistedMcpHttpConfig& http) {
  const std::string port = std::to_string(http.port);
  // Each of these paths is fetched once, so that the path shown, the detection and the installed
  // check of a profile all speak of the same file.
  const fs::path claude_desktop = claude_desktop_config_path(), cursor = cursor_config_path(),
                 codex = codex_config_path(), windsurf = windsurf_config_path();
  // The values are matched to the fields of McpClientProfile by position. The three booleans stand
  // in the order can_auto_install, detected, installed, and swapping two of them would still
  // compile. In the two command-line hints the `--` ends the client's own options, so that what
  // follows is taken as the server's command even where it holds options itself.
  return {
      {"workbuddy", "WorkBuddy", "腾讯 WorkBuddy 桌面智能体工作台", "json", shown(workbuddy_primary_config_path()),
       s.stdio,
       {"点击「一键连接」自动写入 WorkBuddy 全局 MCP 配置（~/.workbuddy/.mcp.json）。",
        "重启或新开 WorkBuddy 会话后，直接说出案件名称即可查阅对应案卷。"},
       true, workbuddy_detected(), any_of_paths(workbuddy_candidate_paths(), is_json_tessorin_installed),
       std::nullopt},
      {"claude_desktop", "Claude Desktop", "Anthropic 桌面端原生 stdio MCP", "json", shown(claude_desktop), s.stdio,
       {"点击「一键合并写入配置」或复制下方 JSON 合并到 claude_desktop_config.json 的 mcpServers 中。",
        "完全退出并重启 Claude Desktop（⌘Q 后重新打开），输入框下方出现工具图标即连接成功。",
        "提示：在对话框直接问「调用 tessorin 列出我当前授权的案件并核查银行流水」。"},
       true, detect_client_dir(claude_desktop) || detect_macos_app(kClaudeApps),
       is_json_tessorin_installed(claude_desktop), std::nullopt},
      {"claude_code", "Claude Code", "Anthropic Claude Code", "json", shown(claude_code_config_path()), s.stdio,
       {"点击「一键连接」自动完成接入。", "重新打开对话窗口即可直接查阅已授权的案件。"}, true,
       path_exists(claude_code_config_path()) || folder_exists(home_folder(".claude")),
       is_json_tessorin_installed(claude_code_config_path()), "claude mcp add tessorin -- " + cli},
      {"cursor", "Cursor", "Cursor AI 桌面版", "json", shown(cursor), s.stdio,
       {"点击「一键连接」自动写入配置。", "重新打开 Cursor 对话即可直接提问案件内容。"}, true,
       detect_client_dir(cursor) || detect_macos_app(kCursorApps), is_json_tessorin_installed(cursor), std::nullopt},
      {"codex", "Codex / ChatGPT", "ChatGPT 桌面版 & OpenAI Codex", "toml", shown(codex), s.codex,
       {"点击「一键连接」自动写入只读免审批配置（~/.codex/config.toml）。",
        "完全退出并重开 ChatGPT / Codex 即可无卡顿直接调阅已授权案件。"},
       true, detect_client_dir(codex) || detect_macos_app(kCodexApps), is_codex_tessorin_installed(codex),
       "codex mcp add tessorin -- " + cli},
      {"gemini_cli", "Gemini / Antigravity", "Google Gemini 桌面版、Antigravity 与 Gemini CLI", "json",
       shown(gemini_mcp_config_path()), s.gemini,
       {"点击「一键连接」将自动启动本机常驻只读守护（127.0.0.1:" + port +
            "，绕开 macOS 版 Gemini 沙箱对 /Applications 与 ~/Library 的拦截，关闭 Tessorin 后依然可用）并同步写入 "
            "~/.gemini/config/mcp_config.json 与 settings.json。",
        "完全退出并重开一次 Gemini 桌面版（⌘Q 后重开）或 Antigravity，即可直接调阅全部已授权案件。"},
       true, gemini_detected(), is_gemini_installed(http.port, http.token), std::nullopt},
      {"windsurf", "Windsurf", "Windsurf 桌面端", "json", shown(windsurf), s.stdio,
       {"点击「一键连接」自动完成配置。", "刷新对话面板即可直接查阅已授权案件。"}, true,
       detect_client_dir(windsurf) || detect_macos_app(kWindsurfApps), is_json_tessorin_installed(windsurf),
       std::nullopt},
      {"kimi_work", "Kimi 工作台", "Kimi Work 桌面端 & Kimi Code", "json", shown(kimi_primary_config_path()), s.kimi,
       {"点击「一键连接」同步写入 Kimi Work 桌面内核（kimi-desktop/daimon）与 Kimi Code 配置，并自动关闭工具延迟隐藏。",
        "Kimi Work 支持实时热加载，写入后直接在 Kimi 新开一个任务即可查阅已授权案件。"},
       true, kimi_detected(), is_kimi_installed(), std::nullopt},
  };
}

// The two clients that only take a pasted entry.
std::vector<McpClientProfile> paste_only_profiles(const Snippets& s) {
  // The three false values mean that no automatic write is offered and that presence and
  // installation are not looked for; there is no known file to check, hence the empty config_path.
  return {
      {"deepseek_harness", "DeepSeek Harness", "DeepSeek Agent Harness / CLI stdio MCP", "json", std::nullopt, s.typed,
       {"在 DeepSeek Harness 的 MCP 配置文件中粘贴下方 mcpServers 片段，或直接启用上方「HTTP/局域网 MCP 服务」填入一条 URL。",
        "若使用图形表单添加，请依次复制底部「通用 stdio 拆分参数」中的 Command 与 Arguments。"},
       false, false, false, std::nullopt},
      {"generic_mcp", "Cherry Studio / Dify / 通用", "Cherry Studio、Dify、n8n 或其他兼容 MCP 客户端", "json",
       std::nullopt, s.flagged,
       {"推荐：直接开启上方「网址模式（HTTP / SSE）」，只需粘贴一条 URL + Bearer Token 即可免路径接入。",
        "如需本机 stdio 接入，可在客户端「MCP 设置 → JSON 导入」粘贴下方配置。"},
       false, false, false, std::nullopt},
  };
}

}  // namespace

bool is_gemini_installed(std::uint16_t port, std::string_view token) {
  auto entry = read_tessorin_entry(gemini_mcp_config_path());
  // An entry with a `command` starts a process over stdio, so it does not count as the HTTP
  // connection even if it also has a url.
  if (!entry || entry->contains("command")) return false;
  auto url = entry->find("url");
  // The type is checked before the value is taken as a string, since a hand-edited file may hold a
  // number or an object here and the conversion would throw.
  if (url == entry->end() || !url->is_string()) return false;
  const std::string text = url->get<std::string>();
  if (!text.starts_with("http://127.0.0.1:" + std::to_string(port) + "/mcp")) return false;
  // Trimmed in the same way as in build_gemini_http_mcp_json_obj; otherwise a token stored with a
  // line feed at its end would not be found in the url written from it. An empty token skips this
  // test.
  const std::string t = util::trim(token);
  if (!t.empty() && text.find(t) == std::string::npos) return false;
  // Both files must hold the entry, so a half-finished connection is reported as not installed.
  return is_json_tessorin_installed(gemini_cli_settings_path());
}

// The command and the HTTP settings are each read once and passed down, so every profile of one
// answer is built from the same values.
McpBundleInfo get_mcp_client_configs(state::AppState& app) {
  const McpInvocation inv = resolve_mcp_invocation(app);
  const PersistedMcpHttpConfig http = load_or_init_mcp_http_config(app);
  const Snippets snippets = render_snippets(inv, http);
  // Filled by position in the order of McpBundleInfo. The client list starts empty because the
  // profiles need cli_command_line, which is already set in `b` by then.
  McpBundleInfo b{kServerKey, inv.command, inv.args, inv.cwd, inv.db_path, cli_command_line(inv), {}};
  b.clients = writable_profiles(snippets, b.cli_command_line, http);
  // The profiles are moved out of the temporary vector, which lives until the loop ends. Appending
  // them here keeps the paste-only clients last.
  for (auto& p : paste_only_profiles(snippets)) b.clients.push_back(std::move(p));
  return b;
}

// The two optional fields go through util::or_null, so their keys are present in every profile and
// a reader need not test for them.
util::OrderedJson to_json(const McpClientProfile& p) {
  return {{"id", p.id},
          {"name", p.name},
          {"subtitle", p.subtitle},
          {"format", p.format},
          {"config_path", util::or_null(p.config_path)},
          {"config_snippet", p.config_snippet},
          {"steps", p.steps},
          {"can_auto_install", p.can_auto_install},
          {"detected", p.detected},
          {"installed", p.installed},
          {"cli_install_cmd", util::or_null(p.cli_install_cmd)}};
}

util::OrderedJson to_json(const McpBundleInfo& b) {
  // Created as an array explicitly: a default JSON value is null, and an empty client list would
  // then come out as null instead of [].
  util::OrderedJson clients = util::OrderedJson::array();
  for (const auto& c : b.clients) clients.push_back(to_json(c));
  return {{"server_key", b.server_key}, {"command", b.command},
          {"args", b.args},             {"cwd", b.cwd},
          {"db_path", b.db_path},       {"cli_command_line", b.cli_command_line},
          {"clients", clients}};
}

}  // namespace mcp
