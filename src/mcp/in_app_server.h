// The in-app MCP HTTP server: the engine's server started as a child of
// the program and held in the application state's MCP daemon slot. These
// are the parts the service runner (http_service.cpp) calls with its mutex
// held; their public, locking forms are in http_service.h.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "mcp/http_status.h"
#include "mcp/invocation.h"
#include "proc_util/process.h"
#include "state/app_state.h"

namespace mcp {

// The child's command: the invocation's interpreter and arguments, then the
// HTTP flags (host 0.0.0.0 and a last "--allow-lan" only with the LAN
// switch), in the invocation's working folder with PYTHONUTF8 and
// PYTHONIOENCODING set; standard input and error are pipes, output is
// discarded.
proc_util::Command in_app_server_command(const McpInvocation& inv, std::uint16_t port, bool allow_lan,
                                         const std::string& config_file, const std::string& audit_log);

// The credentials written to the child: {"allow_lan":…,"token":…}, compact,
// no line feed.
std::string in_app_credentials(bool allow_lan, std::string_view token);

namespace detail {
std::expected<McpHttpStatus, std::string> start_in_app(state::AppState& app, std::uint16_t port, bool allow_lan);
void stop_in_app(state::AppState& app);
}  // namespace detail

}  // namespace mcp
