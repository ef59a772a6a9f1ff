// The status record of the local MCP HTTP service that every service
// command answers: whether it runs, its addresses, ready-to-paste client
// snippets with the bearer token, and the newest entries of the audit log
// that the engine's server writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace mcp {

struct McpAuditLogEntry {
  std::string ts;
  std::string client_ip;
  std::string method;
  std::optional<std::string> tool_name;
  std::optional<std::string> case_id;
  bool ok = false;
  std::uint16_t status_code = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> note;
};

struct McpHttpStatus {
  bool running = false;
  std::uint16_t port = 0;
  bool allow_lan = false;
  std::string token;
  std::string local_url;
  std::optional<std::string> lan_ip;
  std::optional<std::string> lan_url;
  std::string sse_local_url;
  std::optional<std::string> sse_lan_url;
  std::string share_mcp_json;
  std::string share_sse_json;
  std::string claude_http_cmd;
  std::vector<McpAuditLogEntry> recent_logs;
};

util::OrderedJson to_json(const McpAuditLogEntry& e);
util::OrderedJson to_json(const McpHttpStatus& s);

// <data root>/out/vault/mcp_audit.jsonl
std::filesystem::path mcp_audit_log_path(const std::filesystem::path& data_root);

// One audit line as an entry; nothing when the line is blank, not one JSON
// object, lacks a required field, has a field of the wrong type or range,
// or repeats a key.
std::optional<McpAuditLogEntry> parse_audit_line(std::string_view line);

// The newest 30 valid entries, newest first. Only the last 1 MiB of the
// file is read (its first, partial line dropped); each line is judged on
// its own, so a bad byte costs its line, not the list. Never fails.
std::vector<McpAuditLogEntry> read_recent_audit_logs(const std::filesystem::path& path);

// The machine's LAN IPv4 address: the local address of a UDP socket
// connected (which sends nothing) toward TEST-NET-1, then 10.255.255.255,
// then a public resolver; the first that is neither 127.x nor 0.0.0.0.
std::optional<std::string> discover_lan_ipv4();

// The record for the given state; `lan_ip` as discovered (tests pass it).
McpHttpStatus build_http_status_payload(bool running, std::uint16_t port, bool allow_lan, const std::string& token,
                                        const std::filesystem::path& audit_log,
                                        const std::optional<std::string>& lan_ip);
McpHttpStatus build_http_status_payload(bool running, std::uint16_t port, bool allow_lan, const std::string& token,
                                        const std::filesystem::path& audit_log);

}  // namespace mcp
