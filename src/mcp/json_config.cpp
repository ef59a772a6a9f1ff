/*
 * Edits or reads the one server entry inside a client's JSON file. Both editors pass a callback to
 * edit_config_file, which supplies the text read and receives new text, no change, or an error
 * message. Lookups use the same strict parser but reduce every problem to an empty result.
 */
#include "mcp/json_config.h"

#include "mcp/config_file.h"
#include "mcp/entries.h"
#include "mcp/invocation.h"
#include "mcp/locations.h"
#include "util/text.h"

namespace mcp {

namespace fs = std::filesystem;

namespace {

constexpr const char* kJsonBackup = "json.bak";

}  // namespace

std::expected<void, std::string> merge_json_mcp_value(const fs::path& path, util::Json entry) {
  const ConfigWords words{"创建配置目录失败", "读取原配置失败", "写入配置文件失败"};
  return edit_config_file(path, kJsonBackup, words,
                          [&](const ConfigRead& r) -> std::expected<std::optional<ConfigChange>, std::string> {
    util::Json doc = util::Json::object();
    if (r.exists && !util::trim(r.text).empty()) {
      auto parsed = util::parse_json_strict(r.text);
      if (!parsed) return std::unexpected("原 JSON 配置文件语法有误，已中止写入以免覆盖: " + parsed.error());
      doc = std::move(*parsed);
    }
    // The root is checked before the member is looked up, because indexing by key needs an object;
    // a root such as [] ends here with the file unwritten.
    if (!doc.is_object()) return std::unexpected(std::string("原配置文件根节点不是 JSON 对象，已中止写入"));
    // Indexing adds a null member when there is none, so an absent mcpServers and an explicit null
    // both become an empty object.
    auto& servers = doc["mcpServers"];
    if (servers.is_null()) servers = util::Json::object();
    if (!servers.is_object()) return std::unexpected(std::string("原配置中 mcpServers 字段不是对象，已中止写入"));
    servers[kServerKey] = entry;
    return ConfigChange{util::dump_pretty(doc), true};
  });
}

std::expected<void, std::string> remove_json_mcp_entry(const fs::path& path) {
  const ConfigWords words{std::nullopt, "读取配置失败", "写入配置失败"};
  return edit_config_file(path, kJsonBackup, words,
                          [](const ConfigRead& r) -> std::expected<std::optional<ConfigChange>, std::string> {
    // An empty optional means there is nothing to change, which is how a missing file ends in
    // success.
    if (!r.exists) return std::nullopt;
    auto doc = util::parse_json_strict(r.text);
    if (!doc) return std::unexpected("原 JSON 配置解析失败: " + doc.error());
    if (doc->is_object()) {
      auto servers = doc->find("mcpServers");
      if (servers != doc->end() && servers->is_object()) servers->erase(kServerKey);
    }
    return ConfigChange{util::dump_pretty(*doc), true};
  });
}

// An unreadable file, broken JSON and a missing entry all look the same to the caller. An entry
// that is not an object, such as a string, also counts as absent.
std::optional<util::Json> read_tessorin_entry(const fs::path& path) {
  auto text = read_config_text(path);
  if (!text) return std::nullopt;
  auto doc = util::parse_json_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || !servers->is_object()) return std::nullopt;
  auto entry = servers->find(kServerKey);
  if (entry == servers->end() || !entry->is_object()) return std::nullopt;
  return std::move(*entry);
}

bool is_json_tessorin_installed(const fs::path& path) { return read_tessorin_entry(path).has_value(); }

void sync_macos_gemini_http_entry_if_installed(std::uint16_t port, std::string_view token) {
  const fs::path file = gemini_mcp_config_path();
  // Without this check the merge would create the file for a user who never connected this client.
  if (!is_json_tessorin_installed(file)) return;
  (void)merge_json_mcp_value(file, build_gemini_http_mcp_json_obj(port, token));
}

}  // namespace mcp
