/*
 * Reads and writes single columns of one case, each call on a connection of its own. Both switches
 * go through set_switch and differ only in their SQL. Hot-words pass through normalize_hotwords
 * when stored and again when read, so stored text that breaks the rules still comes back
 * normalised.
 */
#include "db/case_switches.h"

#include <algorithm>

#include "db/row.h"
#include "db/vault.h"
#include "util/json.h"
#include "util/text.h"

namespace db {

namespace {

constexpr std::size_t kMaxHotwordChars = 48;
constexpr std::size_t kMaxHotwords = 120;

// `sql` must take the switch as ?1 and the case id as ?2, since they are bound in that order.
Result<bool> set_switch(const std::filesystem::path& db_path, std::string_view case_id, bool enabled,
                        std::string_view sql) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto changed = conn->execute(sql, enabled ? 1 : 0, case_id);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::unexpected("案件不存在: " + std::string(case_id));
  // Echoes the argument without reading the row again; by now exactly this value has been written.
  return enabled;
}

}  // namespace

Result<bool> toggle_case_mcp(const std::filesystem::path& db_path, std::string_view case_id, bool enabled) {
  return set_switch(db_path, case_id, enabled,
                    "UPDATE cases SET mcp_enabled = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2");
}

Result<bool> toggle_case_mcp_redact(const std::filesystem::path& db_path, std::string_view case_id, bool enabled) {
  return set_switch(db_path, case_id, enabled,
                    "UPDATE cases SET mcp_redact = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2");
}

// Unlike the switches, this gives no reason for a missing answer: a failed open, an unknown case
// and a NULL level look the same to the caller.
std::optional<std::string> get_case_security_level_opt(const std::filesystem::path& db_path,
                                                       std::string_view case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::nullopt;
  auto st = conn->query("SELECT security_level FROM cases WHERE id = ?1", case_id);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return row::text_or_absent(*st, "security_level");
}

std::vector<std::string> normalize_hotwords(const std::vector<std::string>& words, std::size_t limit) {
  // Parallel lists: `kept` holds the words as spelled, `folded` their lowercase keys for
  // comparison. " Alpha ", "ALPHA" and "beta" give "Alpha" and "beta", so the first spelling wins.
  std::vector<std::string> kept, folded;
  for (const auto& w : words) {
    // Tests the words kept, not the words seen, so blanks and duplicates do not use up the limit.
    if (limit != 0 && kept.size() >= limit) break;
    std::string t = util::trim(w);
    // Words that are too long are dropped whole, never cut.
    if (t.empty() || util::scalar_count(t) > kMaxHotwordChars) continue;
    std::string key = util::ascii_lower(t);
    if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
    folded.push_back(std::move(key));
    kept.push_back(std::move(t));
  }
  return kept;
}

Result<std::vector<std::string>> get_case_custom_hotwords(const std::filesystem::path& db_path,
                                                          std::string_view case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  std::optional<std::string> stored;
  // A failed query or an unknown case leaves `stored` absent, and only a failed open becomes an
  // error.
  if (auto st = conn->query("SELECT custom_hotwords_json FROM cases WHERE id = ?1", case_id)) {
    auto row = st->step();
    if (row && *row) stored = row::text_or_absent(*st, "custom_hotwords_json");
  }
  return normalize_hotwords(row::json_string_list(stored), 0);
}

Result<std::vector<std::string>> set_case_custom_hotwords(const std::filesystem::path& db_path,
                                                          std::string_view case_id,
                                                          const std::vector<std::string>& words) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Normalised before it is stored, so the list returned is the same one that was written.
  std::vector<std::string> kept = normalize_hotwords(words, kMaxHotwords);
  const std::string text = util::dump_compact(util::Json(kept));
  auto r = conn->execute("UPDATE cases SET custom_hotwords_json = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                         text, case_id);
  if (!r) return std::unexpected("保存案件自定义热词失败: " + r.error());
  return kept;
}

}  // namespace db
