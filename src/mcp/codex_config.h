// The server's table in the Codex TOML file. The file is edited as lines:
// the table `[mcp_servers.tessorin]` and its sub-tables are cut out from
// their header to the next header of another table, and the new block goes
// at the end. Nothing else of the file is interpreted.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

// The header of a table line (trimmed, a trailing `#` comment dropped), or
// nothing when the line is no table header.
std::optional<std::string> toml_table_header(std::string_view line);

// The file's text without the program's table and its sub-tables; kept
// lines joined by single line feeds, no line feed at the end.
std::string filter_codex_lines(std::string_view text);

// Cuts the old table out and appends `block` after one blank line. A
// missing file (and its folder) is created.
std::expected<void, std::string> merge_codex_toml_block(const std::filesystem::path& path, std::string_view block);
// Cuts the table out; a file that held only it becomes empty. A missing
// file is a success and nothing is created.
std::expected<void, std::string> remove_codex_toml_block(const std::filesystem::path& path);
// One of the file's lines is the program's table header.
bool is_codex_tessorin_installed(const std::filesystem::path& path);

}  // namespace mcp
