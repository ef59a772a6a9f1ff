// What the client configurations need of the local MCP HTTP service: its
// saved port and token, bringing it up for the Gemini client, its unit file
// and taking it down. The service itself is built in the service's own files;
// until they exist, http_service_pending.cpp stands in for them and answers
// that the service cannot be prepared.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "state/app_state.h"

namespace mcp {

// The saved service configuration (`.mcp_http.secret.json` of the data root).
struct PersistedMcpHttpConfig {
  std::uint16_t port = 8765;
  bool allow_lan = false;
  std::string token;
};

// The saved configuration, repaired and written when missing or damaged.
// Never fails.
PersistedMcpHttpConfig load_or_init_mcp_http_config(state::AppState& app);

// Brings the per-user service up (or its in-app fallback) and answers the
// configuration then in force, or the message why it could not be started.
std::expected<PersistedMcpHttpConfig, std::string> ensure_macos_mcp_http_daemon(state::AppState& app);

// The service's unit file: C/systemd/user/com.tessorin.mcp.service.
std::filesystem::path macos_launch_agent_plist_path();

// Stops the per-user service; with `delete_unit` it is also disabled and its
// unit file removed. Every failure is ignored.
void unload_macos_mcp_launch_agent(bool delete_unit);

}  // namespace mcp
