// The local MCP HTTP service's configuration: `.mcp_http.secret.json` in
// the data root with the port, the LAN switch and the bearer token, read
// with silent repair; the token's form; the choice of a free port.
//
// Reading, repairing and writing the file take turns within the process
// (one mutex), so two readers that both find it damaged never mint two
// tokens. The file is replaced atomically and is owner-only from the start.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

inline constexpr std::uint16_t kDefaultMcpPort = 8765;
inline constexpr std::uint16_t kFirstCandidatePort = 8765;
inline constexpr std::uint16_t kLastCandidatePort = 8785;

// The saved service configuration, fields in the file's order.
struct PersistedMcpHttpConfig {
  std::uint16_t port = kDefaultMcpPort;
  bool allow_lan = false;
  std::string token;
};

std::filesystem::path mcp_http_config_path(const std::filesystem::path& data_root);

// The record of a file's text; nothing when it is not one JSON object whose
// known keys have their types (`port` an integer 0-65535, `allow_lan` a
// boolean, `token` a string), or repeats a key. Absent keys take their
// defaults; other keys are ignored. The port is returned as written.
std::optional<PersistedMcpHttpConfig> parse_mcp_http_config(std::string_view text);

// The indented JSON of the record and a line feed.
std::string serialize_mcp_http_config(const PersistedMcpHttpConfig& cfg);

// "ts_mcp_" and the first 28 hex digits of a fresh random v4 UUID.
std::string generate_mcp_token();
// At least 12 bytes once white space at both ends is dropped.
bool is_usable_mcp_token(std::string_view token);

// The configuration of the data root. A missing, unreadable or invalid file
// is replaced by a fresh record (port 8765, LAN off, a new token); a port
// below 1024 is answered as 8765 (the file keeps it); a token that is not
// usable is replaced and the record saved. A failed save leaves the answer
// in memory. Never fails.
PersistedMcpHttpConfig load_or_init_mcp_http_config(const std::filesystem::path& data_root);

// Writes the record. Error: "保存 MCP HTTP 配置失败: {}" with the system's text.
std::expected<void, std::string> save_mcp_http_config(const std::filesystem::path& data_root,
                                                       const PersistedMcpHttpConfig& cfg);

// Loads (with repair), applies `change` and saves, all in one turn; the
// saved record, or the save's message.
std::expected<PersistedMcpHttpConfig, std::string> update_mcp_http_config(
    const std::filesystem::path& data_root, const std::function<void(PersistedMcpHttpConfig&)>& change);

// Nothing answers a connection to 127.0.0.1:port within 80 ms and a
// listener can be bound there.
bool mcp_port_is_free(std::uint16_t port);

// `current` when it is at least 1024 and free; else the first free port of
// 8765-8785; else `current`.
std::uint16_t pick_available_mcp_port(std::uint16_t current);

}  // namespace mcp
