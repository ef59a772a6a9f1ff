// The local MCP HTTP service: the engine's MCP server run over HTTP on this
// machine, either by the per-user service manager (a systemd user unit,
// kept alive apart from the program and started at log-in) or as a child
// of the program held in the application state's MCP daemon slot.
//
// The unit is used when its file exists or the Gemini client holds the
// server entry; otherwise, or when no user manager can load it, the child.
// The service operations take turns (one mutex, taken once at each public
// entry point below); the slot's own mutex is held only to take, replace or
// inspect the daemon, never while a process is started or waited for.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/http_config.h"
#include "mcp/http_status.h"
#include "state/app_state.h"

namespace mcp {

// The saved configuration of the application's data root (http_config.h).
PersistedMcpHttpConfig load_or_init_mcp_http_config(state::AppState& app);

// Brings the unit up (or its in-app fallback) and answers the configuration
// then in force, or the message why the service could not be started. An
// in-app child that serves the configured port and LAN switch and answers
// the ping with the configured token is kept: nothing is stopped or started.
std::expected<PersistedMcpHttpConfig, std::string> ensure_macos_mcp_http_daemon(state::AppState& app);

// The service's unit file: C/systemd/user/com.tessorin.mcp.service.
std::filesystem::path macos_launch_agent_plist_path();

// Stops the per-user service; with `delete_unit` it is also disabled and its
// unit file removed. Every failure is ignored.
void unload_macos_mcp_launch_agent(bool delete_unit);

// The four service commands. Status and stop never fail.
McpHttpStatus get_mcp_http_status(state::AppState& app);
// Errors: "端口请使用 1024–65535 范围内的非特权端口（推荐 8765）", the save
// message, or the start messages of the child.
std::expected<McpHttpStatus, std::string> start_mcp_http_server(state::AppState& app, std::uint16_t port,
                                                               bool allow_lan);
McpHttpStatus stop_mcp_http_server(state::AppState& app);
// A new token; what ran is started again with it (the old token is refused).
std::expected<McpHttpStatus, std::string> rotate_mcp_http_token(state::AppState& app);

// Starts the in-app child on `port` and records it in the slot (the child
// it replaces is killed and reaped); the status, or "无法启动 MCP HTTP 服务:
// {}", "向 MCP 服务传递鉴权配置失败: {}", "MCP HTTP 服务启动后退出 (code={})：{}"
// or the start-up time-out message.
std::expected<McpHttpStatus, std::string> start_in_app_mcp_http_server(state::AppState& app, std::uint16_t port,
                                                                      bool allow_lan);
// Ends the in-app child, if any.
void stop_in_app_mcp_http_child(state::AppState& app);

// The service on 127.0.0.1:port answers a JSON-RPC ping with `token`.
bool probe_local_mcp_http_health(std::uint16_t port, std::string_view token);

// The user id as text.
std::optional<std::string> current_macos_uid();

// <data root>/out/vault/mcp_daemon.err.log: the service's standard error.
std::filesystem::path mcp_daemon_error_log_path(const std::filesystem::path& data_root);

}  // namespace mcp
