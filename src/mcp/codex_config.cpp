/*
 * Edits the Codex TOML text by sorting lines into table headers and everything else.
 * filter_codex_lines drops the runs of lines under the server's own headers, and both merge and
 * remove run it inside the edit they hand to edit_config_file, which does the reading, backup and
 * replacement. The installed check only reads, using the same header recognition.
 */
#include "mcp/codex_config.h"

#include <vector>

#include "mcp/config_file.h"
#include "mcp/invocation.h"
#include "util/text.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

// Replaces the extension rather than being added to it, so config.toml is backed up as
// config.toml.bak.
constexpr const char* kTomlBackup = "toml.bak";

const std::string& own_header() {
  static const std::string h = "[mcp_servers." + std::string(kServerKey) + "]";
  return h;
}

// The closing dot takes in sub-tables such as [mcp_servers.tessorin.env] but leaves
// [mcp_servers.tessorin2] alone. The quoted form ends in its closing quote for the same reason.
bool is_own_header(const std::string& header) {
  const std::string dotted = "[mcp_servers." + std::string(kServerKey) + ".";
  const std::string quoted = "[mcp_servers.\"" + std::string(kServerKey) + "\"";
  return header == own_header() || header.starts_with(dotted) || header.starts_with(quoted);
}

// Lines split at line feeds, a carriage return before the feed dropped; a
// last line without a feed counts, an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive the returned list.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Where a `#` comment starts outside quoted keys, or npos.
std::size_t comment_start(std::string_view t) {
  char quote = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    // A backslash escapes only inside double quotes; TOML's single-quoted strings have no escapes.
    // In `["a#b"] # c` the first # is inside quotes, so the result is 8.
    if (quote == '"' && c == '\\') {
      ++i;
    } else if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> toml_table_header(std::string_view line) {
  std::string t = util::trim(line);
  // Headers of arrays of tables, such as [[x]], pass as well and are returned whole, so they too
  // end a cut.
  if (!t.starts_with('[')) return std::nullopt;
  if (auto hash = comment_start(t); hash != std::string_view::npos) t = util::trim(std::string_view(t).substr(0, hash));
  if (!t.ends_with(']')) return std::nullopt;
  return t;
}

std::string filter_codex_lines(std::string_view text) {
  std::string out;
  bool skipping = false, first = true;
  for (auto line : split_lines(text)) {
    // The state changes only at a header, so lines before the first header are kept and each body
    // line shares the fate of its table.
    if (auto header = toml_table_header(line)) skipping = is_own_header(*header);
    if (skipping) continue;
    // `first` is tracked separately because `out` is still empty after a kept blank first line,
    // whose line feed must not be lost.
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

std::expected<void, std::string> merge_codex_toml_block(const fs::path& path, std::string_view block) {
  const ConfigWords words{"创建 .codex 目录失败", "读取 config.toml 失败", "写入 ~/.codex/config.toml 失败"};
  return edit_config_file(path, kTomlBackup, words,
                          [&](const ConfigRead& r) -> std::expected<std::optional<ConfigChange>, std::string> {
    std::string text = filter_codex_lines(r.text);
    // The first feed ends the last kept line, the second makes the blank line. Since the filter
    // strips both the old block and trailing feeds, merging twice gives the same text as merging
    // once.
    if (!text.empty()) text += "\n\n";
    text += block;
    return ConfigChange{std::move(text), true};
  });
}

std::expected<void, std::string> remove_codex_toml_block(const fs::path& path) {
  const ConfigWords words{std::nullopt, "读取 config.toml 失败", "写入 config.toml 失败"};
  return edit_config_file(path, kTomlBackup, words,
                          [](const ConfigRead& r) -> std::expected<std::optional<ConfigChange>, std::string> {
    // With mkdir_failed unset above, this leaves a missing folder missing too.
    if (!r.exists) return std::nullopt;
    std::string text = filter_codex_lines(r.text);
    if (!text.empty()) text += '\n';
    return ConfigChange{std::move(text), true};
  });
}

// Narrower than is_own_header: the plain header must be present, and a sub-table alone is not
// enough. A file that cannot be read counts as not installed.
bool is_codex_tessorin_installed(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return false;
  for (auto line : split_lines(*text))
    if (toml_table_header(line) == own_header()) return true;
  return false;
}

}  // namespace mcp
