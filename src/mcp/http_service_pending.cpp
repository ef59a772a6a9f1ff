// Stands in for the local MCP HTTP service until it is built: the default
// configuration is answered, nothing is started, and the Gemini client's
// installation reports that the service cannot be prepared.
#include <system_error>

#include "mcp/http_service.h"
#include "mcp/locations.h"

namespace mcp {

PersistedMcpHttpConfig load_or_init_mcp_http_config(state::AppState&) { return PersistedMcpHttpConfig{}; }

std::expected<PersistedMcpHttpConfig, std::string> ensure_macos_mcp_http_daemon(state::AppState&) {
  return std::unexpected(std::string("无法启动 MCP HTTP 服务: 本机常驻服务在此版本中不可用"));
}

std::filesystem::path macos_launch_agent_plist_path() {
  return config_home() / "systemd" / "user" / "com.tessorin.mcp.service";
}

void unload_macos_mcp_launch_agent(bool delete_unit) {
  if (!delete_unit) return;
  const auto unit = macos_launch_agent_plist_path();
  if (!unit.is_absolute()) return;
  std::error_code ec;
  std::filesystem::remove(unit, ec);
}

}  // namespace mcp
