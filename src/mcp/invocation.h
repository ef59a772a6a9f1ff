// How outside AI clients start the engine's MCP server over stdio: the
// interpreter, the script and the vault database, as display texts, and the
// one-line command text shown to the user.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"

namespace mcp {

// The key under which every client configuration stores the server entry.
inline constexpr const char* kServerKey = "tessorin";

struct McpInvocation {
  std::string command;            // the interpreter, absolute when it resolves
  std::vector<std::string> args;  // the script path, "--db", the database path
  std::string cwd;                // the data root
  std::string db_path;            // the same text as args[2]
};

// Reads the interpreter, the data root and the current database path; each
// path is canonicalized when the file system can (else used as given) and
// cleaned for display. Never fails; nothing is cached.
McpInvocation resolve_mcp_invocation(state::AppState& app);

// One value of a shell command line: in double quotes, or in single quotes
// (an inner ' written as '\'') when it holds ", \, $ or a backquote, which a
// shell would read inside double quotes.
std::string shell_quote_value(std::string_view value);

// The command, the script and the database path, each quoted as above:
// `"cmd" "script" --db "db"`.
std::string cli_command_line(const McpInvocation& inv);

}  // namespace mcp
