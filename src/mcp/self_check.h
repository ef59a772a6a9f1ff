// The MCP self-check: the engine's MCP server run once over standard input
// and output exactly as a client starts it, a short conversation played
// (initialize, initialized, tool list, one `list_cases` call), and what it
// answered reported beside the number of cases in the vault. Every problem
// is reported inside the result; the check itself never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"
#include "util/json.h"

namespace mcp {

struct McpAuthorizedCase {
  std::string id;
  std::string name;
  std::int64_t doc_count = 0;
  std::int64_t page_count = 0;
  bool mcp_redact = false;
  std::int64_t redaction_rules_count = 0;
  std::string redaction_status = "off";
};

struct McpSelfCheckResult {
  bool ok = false;
  std::string protocol_version;
  std::string server_name;
  std::string server_version;
  std::vector<std::string> tool_names;
  std::vector<McpAuthorizedCase> authorized_cases;
  std::uint64_t total_cases_in_db = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> error;
};

util::OrderedJson to_json(const McpAuthorizedCase& c);
util::OrderedJson to_json(const McpSelfCheckResult& r);  // with tools_count

// The four lines written to the server, each ended by a line feed.
extern const std::string_view kSelfCheckInput;

inline constexpr auto kSelfCheckLimit = std::chrono::seconds(60);
inline constexpr std::size_t kSelfCheckOutputCap = 16u << 20;

// Reads the server's standard output into `r` (names, tools, cases); the
// failure message when an answer carries `error` or the handshake is
// incomplete. `r` keeps what was read; the caller empties it on failure.
std::optional<std::string> read_self_check_answers(std::string_view output, McpSelfCheckResult& r);

// Runs the check. A server still running after `limit` is killed and reaped
// ("MCP 自检超时（60 秒），已终止进程" with the limit's seconds); so is one whose
// input could not be written. A server whose end cannot be learnt (reaped
// elsewhere) is a wait failure. Standard output and error keep 16 MiB each.
McpSelfCheckResult test_mcp_server(state::AppState& app, std::chrono::milliseconds limit = kSelfCheckLimit);

}  // namespace mcp
