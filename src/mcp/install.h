// Install, uninstall and start-up repair of the server entry in outside AI
// clients' configuration files, per client identifier, with the short
// sentence that tells the user what to do next.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/http_service.h"
#include "mcp/invocation.h"
#include "state/app_state.h"
#include "util/json.h"

namespace mcp {

// Writes the client's files; the success text, or the first failure's
// message (files before it stay written, those after it are not written).
// "gemini_cli" first brings the local HTTP service up. Identifiers without a
// writable file answer "该客户端请直接复制上方 JSON 配置粘贴到其 MCP 设置中".
std::expected<std::string, std::string> install_mcp_config(state::AppState& app, std::string_view client_id);

// Writes both Gemini entries for a service on `http`'s port and token: the
// HTTP entry into mcp_config.json, then the stdio entry of `inv` into
// settings.json.
std::expected<std::string, std::string> write_gemini_entries(const McpInvocation& inv,
                                                             const PersistedMcpHttpConfig& http);

// Removes the entry. The multi-file clients try every existing file (and
// Gemini also removes the service); when one failed the answer is
// "以下配置未能移除 tessorin: {path}: {message}", failures joined by "；".
std::expected<std::string, std::string> uninstall_mcp_config(state::AppState& app, std::string_view client_id);

struct InstallAllResult {
  std::vector<std::string> failed;     // "{name}: {message}"
  std::vector<std::string> installed;  // display names, catalogue order
};
util::OrderedJson to_json(const InstallAllResult& r);  // {count, failed, installed}

// Installs every client that can be written and is detected.
InstallAllResult install_all_detected_mcp_configs(state::AppState& app);

// Once at start-up: rewrites the Gemini entries when they or the service's
// unit exist, and the Kimi entries when one holds the entry and some target
// is incomplete. Every failure is ignored.
void heal_installed_mcp_configs_on_startup(state::AppState& app);

}  // namespace mcp
