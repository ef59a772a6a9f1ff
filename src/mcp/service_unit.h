// The systemd user unit that runs the local MCP HTTP service: the server
// script over HTTP reading port, token and LAN switch from the service
// configuration file, restarted whenever it ends and started at log-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mcp/invocation.h"

namespace mcp {

inline constexpr const char* kServiceLabel = "com.tessorin.mcp";
inline constexpr const char* kServiceUnitName = "com.tessorin.mcp.service";

// One word of an ExecStart= line: double-quoted, backslash and double quote
// escaped, "%" and "$" doubled so systemd expands neither specifiers nor
// variables. Nothing when the text holds a control character.
std::optional<std::string> systemd_exec_word(std::string_view text);

// A path setting (WorkingDirectory=, StandardError=append:): "%" doubled.
// Nothing when the path is not absolute, holds a control character, or has
// white space at either end or a backslash at the end, which systemd would
// strip or read as a line continuation.
std::optional<std::string> systemd_path_value(std::string_view path);

// The unit's text for `inv` with the given files; nothing when some value
// cannot be written in a unit (the caller then runs the service itself).
std::optional<std::string> build_service_unit_text(const McpInvocation& inv, std::string_view config_file,
                                                   std::string_view audit_log, std::string_view error_log);

}  // namespace mcp
