// The catalogue of outside AI clients answered by `get_mcp_client_configs`:
// the stdio start contract and ten client profiles in a fixed order, each
// with its snippet, its file, its steps and whether the client looks
// present and already holds the server entry. Nothing is stored: every call
// looks at the machine again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.h"
#include "util/json.h"

namespace mcp {

struct McpClientProfile {
  std::string id;
  std::string name;
  std::string subtitle;
  std::string format;  // "json" or "toml"
  std::optional<std::string> config_path;
  std::string config_snippet;
  std::vector<std::string> steps;
  bool can_auto_install = false;
  bool detected = false;
  bool installed = false;
  std::optional<std::string> cli_install_cmd;
};

struct McpBundleInfo {
  std::string server_key;
  std::string command;
  std::vector<std::string> args;
  std::string cwd;
  std::string db_path;
  std::string cli_command_line;
  std::vector<McpClientProfile> clients;
};

util::OrderedJson to_json(const McpClientProfile& p);
util::OrderedJson to_json(const McpBundleInfo& b);

// The Gemini client is connected: its HTTP file holds an entry whose url
// is the local service on `port` (carrying the trimmed token when there is
// one) and has no `command`, and its settings file holds the entry.
bool is_gemini_installed(std::uint16_t port, std::string_view token);

// The whole catalogue. Never fails: unreadable client files only make a
// client not installed, missing folders not detected. Reads the service
// configuration, which may write it (load_or_init_mcp_http_config).
McpBundleInfo get_mcp_client_configs(state::AppState& app);

}  // namespace mcp
