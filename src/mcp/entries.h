// What the program writes into client configurations: the JSON server
// entries, the Codex TOML table and their quoting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace mcp {

// {"command", "args", "env"}: the plain stdio entry.
util::Json build_mcp_server_json_obj(std::string_view command, const std::vector<std::string>& args);
// The Kimi entry: transport, command, args, cwd, enabled, deferred false,
// the two time-outs and env.
util::Json build_kimi_mcp_server_json_obj(std::string_view command, const std::vector<std::string>& args,
                                          std::string_view cwd);
// {"url", "headers"} of the local HTTP service; the token is trimmed of
// white space, put in the query when not empty and after "Bearer ".
util::Json build_gemini_http_mcp_json_obj(std::uint16_t port, std::string_view token);

// A TOML basic string: backslash and double quote escaped, and every
// control character by its short escape or \uXXXX, as TOML requires.
std::string toml_quote(std::string_view s);
// The eight lines of `[mcp_servers.tessorin]`, each ended by a line feed.
std::string build_codex_toml_block(std::string_view command, const std::vector<std::string>& args,
                                   std::string_view cwd);

// {"mcpServers": {"tessorin": entry}} as indented JSON (two spaces, keys
// sorted, UTF-8 kept), without a line feed at the end.
std::string render_mcp_snippet(const util::Json& entry);

}  // namespace mcp
