// The server entry in a client's JSON configuration file: merged into the
// root object's `mcpServers` member, removed from it, or looked up. Files
// are edited through edit_config_file (config_file.h): a file that does not
// parse, or whose shape is unexpected, is never written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace mcp {

// Sets `mcpServers.tessorin` to `entry` (replaced whole), keeping every
// other member; a missing file (and its folders) is created, a file of
// white space only counts as an empty object. Messages: the folder cannot
// be created, the file cannot be read, is not JSON (a repeated key
// included), its root or its `mcpServers` is not an object, the write fails.
std::expected<void, std::string> merge_json_mcp_value(const std::filesystem::path& path, util::Json entry);

// Removes `mcpServers.tessorin` and rewrites the file (also when there was
// nothing to remove). A missing file is a success and nothing is created.
std::expected<void, std::string> remove_json_mcp_entry(const std::filesystem::path& path);

// The object under `mcpServers.tessorin`, when the file reads, parses and
// holds one there.
std::optional<util::Json> read_tessorin_entry(const std::filesystem::path& path);
bool is_json_tessorin_installed(const std::filesystem::path& path);

// Rewrites the Gemini HTTP entry with `port` and `token` when the Gemini
// client's HTTP file already holds the entry; otherwise touches nothing.
// Failures are ignored.
void sync_macos_gemini_http_entry_if_installed(std::uint16_t port, std::string_view token);

}  // namespace mcp
