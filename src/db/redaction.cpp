/*
 * Keeps the redaction rules of a case, each tying a sensitive text and its aliases to a bracketed
 * token. Saving cleans the input before the database is opened, then updates by identifier or
 * inserts with a newly generated token; both ways re-read the row through the mapper that the
 * listing also uses. The token is written only on insertion, so editing a rule's text or category
 * leaves its token as it was.
 */
#include "db/redaction.h"

#include <array>

#include "db/case_summary.h"
#include "db/review_filter.h"
#include "db/row.h"
#include "db/vault.h"
#include "util/ids.h"
#include "util/text.h"

namespace db {

namespace {

constexpr std::string_view kEntryColumns =
    "SELECT id, case_id, category, original_text, aliases_json, token, enabled, source, hit_count "
    "FROM case_redaction_entries";

struct Labels {
  std::string_view category, en, ja, zh;
};
// Serves both as the label table and as the list of accepted categories. The "custom" row must
// stay: token_label calls itself with that name for an unknown category and would otherwise never
// end.
constexpr std::array<Labels, 10> kLabels{{
    {"person", "PERSON", "人物", "人物"},
    {"org", "ORG", "法人", "单位"},
    {"authority", "AUTHORITY", "機関", "机关"},
    {"id_number", "ID", "番号", "证件号"},
    {"phone", "PHONE", "電話", "电话"},
    {"bank_account", "ACCOUNT", "口座", "银行账号"},
    {"case_number", "CASE_NO", "事件番号", "案号"},
    {"address", "ADDRESS", "住所", "地址"},
    {"account_id", "HANDLE", "ID", "账号"},
    {"custom", "REDACTED", "機密", "敏感词"},
}};
constexpr std::string_view kSuffixAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr int kTokenAttempts = 200;

enum class Lang { En, Ja, Zh };

// Any kana decides for Japanese, even beside Han or Latin letters. Latin counts as English only
// without Han, so "A公司" is Chinese. Text with none of the three, such as "138", is Chinese too,
// and so is a Japanese name written in Han characters alone.
Lang token_language(std::string_view text) {
  bool kana = false, han = false, latin = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = util::next_scalar(text, pos);
    kana = kana || (c >= 0x3040 && c <= 0x30FF);
    han = han || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF);
    latin = latin || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  }
  if (kana) return Lang::Ja;
  if (latin && !han) return Lang::En;
  return Lang::Zh;
}

std::string_view token_label(std::string_view category, Lang lang) {
  for (const auto& l : kLabels)
    if (l.category == category) return lang == Lang::En ? l.en : lang == Lang::Ja ? l.ja : l.zh;
  return token_label("custom", lang);
}

// Four suffix characters from the low five bits of a fresh UUID's first bytes.
std::string token_suffix() {
  const std::string hex = util::uuid_v4_hex();
  std::string out;
  for (int i = 0; i < 4; ++i) {
    // Two hex digits make one byte: "2a" is 42, 42 & 31 is 10, and index 10 is 'C'. As 256 is a
    // multiple of 32, the mask favours no character.
    const int byte = std::stoi(hex.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16);
    out += kSuffixAlphabet[static_cast<std::size_t>(byte & 31)];
  }
  return out;
}

std::vector<std::string> clean_aliases(const std::vector<std::string>& aliases, const std::string& original) {
  std::vector<std::string> out;
  for (const auto& a : aliases) {
    std::string t = util::trim(a);
    // The caller passes the original already trimmed, so an alias that differs from it only by
    // outer white space is dropped. Repeated aliases are kept.
    if (!t.empty() && t != original) out.push_back(std::move(t));
  }
  return out;
}

Result<RedactionEntry> read_back(Connection& conn, std::string_view id, std::string_view case_id) {
  auto st = conn.query(std::string(kEntryColumns) + " WHERE id = ?1 AND case_id = ?2", id, case_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(kNoRows));
  return row_to_redaction_entry(*st);
}

}  // namespace

util::OrderedJson to_json(const RedactionEntry& e) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = e.id;
  j["case_id"] = e.case_id;
  j["category"] = e.category;
  j["original_text"] = e.original_text;
  j["aliases"] = e.aliases;
  j["token"] = e.token;
  j["enabled"] = e.enabled;
  j["source"] = e.source;
  j["hit_count"] = e.hit_count;
  return j;
}

util::OrderedJson to_json(const std::vector<RedactionEntry>& list) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& e : list) out.push_back(to_json(e));
  return out;
}

Result<RedactionEntry> row_to_redaction_entry(const Statement& st) {
  using row::take;
  RedactionEntry e;
  std::string err, aliases_json;
  std::int64_t enabled = 0;
  // The chain reads the columns in order and stops at the first take that returns false. err then
  // decides whether the entry is usable, before the alias text is parsed.
  take(row::text(st, "id"), e.id, err) && take(row::text(st, "case_id"), e.case_id, err) &&
      take(row::text(st, "category"), e.category, err) &&
      take(row::text(st, "original_text"), e.original_text, err) &&
      take(row::text(st, "aliases_json"), aliases_json, err) && take(row::text(st, "token"), e.token, err) &&
      take(row::integer(st, "enabled"), enabled, err) && take(row::text(st, "source"), e.source, err) &&
      take(row::integer(st, "hit_count"), e.hit_count, err);
  if (!err.empty()) return std::unexpected(err);
  e.aliases = row::json_string_list(aliases_json);
  e.enabled = enabled == 1;
  return e;
}

// The match is exact, so "Person" becomes "custom". Saving stores this result, not the caller's
// word.
std::string normalize_redaction_category(std::string_view category) {
  for (const auto& l : kLabels)
    if (l.category == category) return std::string(category);
  return "custom";
}

// Builds tokens such as "[PERSON_7KQ2]", with the label in the language of the original text. Four
// characters out of 32 give 1,048,576 suffixes per label; the attempt limit keeps the loop from
// running on when free ones are hard to hit.
Result<std::string> generate_redaction_token(Connection& conn, std::string_view case_id,
                                             std::string_view category, std::string_view original) {
  const std::string label(token_label(category, token_language(original)));
  for (int attempt = 0; attempt < kTokenAttempts; ++attempt) {
    std::string token = "[" + label + "_" + token_suffix() + "]";
    // Uniqueness holds within one case; another case may use the same token.
    auto taken = conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM case_redaction_entries WHERE case_id = ?1 AND token = ?2", case_id, token);
    if (!taken || !*taken || **taken == 0) return token;
  }
  return std::unexpected(std::string("无法生成唯一脱敏代号"));
}

Result<RedactionEntry> upsert_redaction_entry(const std::filesystem::path& db_path, std::string_view case_id,
                                              const std::optional<std::string>& id, std::string_view category,
                                              std::string_view original_text, const std::vector<std::string>& aliases,
                                              bool enabled) {
  const std::string cat = normalize_redaction_category(category);
  const std::string original = util::trim(original_text);
  if (original.empty()) return std::unexpected(std::string("敏感原文不能为空"));
  const std::string aliases_json = util::dump_compact(util::Json(clean_aliases(aliases, original)));
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());

  // A blank identifier means a new rule. The update leaves token, source and hit_count alone, so
  // text already redacted with the token still refers to this rule.
  if (id && !util::trim(*id).empty()) {
    auto r = conn->execute(
        "UPDATE case_redaction_entries SET category = ?1, original_text = ?2, aliases_json = ?3, enabled = ?4, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?5 AND case_id = ?6",
        cat, original, aliases_json, enabled, *id, case_id);
    if (!r) return std::unexpected("更新脱敏规则失败: " + r.error());
    // An identifier that matches no rule of the case changes nothing in the UPDATE; the read-back
    // then finds no row and reports it.
    return read_back(*conn, *id, case_id);
  }
  const std::string new_id = util::new_id("red_", 12);
  auto token = generate_redaction_token(*conn, case_id, cat, original);
  if (!token) return std::unexpected(token.error());
  auto r = conn->execute(
      "INSERT INTO case_redaction_entries (id, case_id, category, original_text, aliases_json, token, enabled, "
      "source, hit_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'manual', 0)",
      new_id, case_id, cat, original, aliases_json, *token, enabled);
  if (!r) return std::unexpected("新增脱敏规则失败: " + r.error());
  return read_back(*conn, new_id, case_id);
}

Result<std::vector<RedactionEntry>> list_redaction_entries(const std::filesystem::path& db_path,
                                                           std::string_view case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Enabled rules come first, then those with more hits, then longer texts; the identifier settles
  // ties, so the order is the same on each call.
  auto st = conn->query(std::string(kEntryColumns) +
                            " WHERE case_id = ?1 ORDER BY enabled DESC, hit_count DESC, LENGTH(original_text) DESC, "
                            "id ASC",
                        case_id);
  if (!st) return std::unexpected(st.error());
  std::vector<RedactionEntry> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    // One unreadable row fails the whole listing; no partial list is returned.
    auto e = row_to_redaction_entry(*st);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
}

Result<bool> toggle_redaction_entry(const std::filesystem::path& db_path, std::string_view id, bool enabled) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto r = conn->execute(
      "UPDATE case_redaction_entries SET enabled = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2", enabled, id);
  if (!r) return std::unexpected(r.error());
  // A rule that already has the wanted state still counts as changed in SQLite, so 0 means that
  // the identifier is unknown.
  if (*r == 0) return std::unexpected("脱敏规则不存在: " + std::string(id));
  return enabled;
}

Result<std::uint64_t> toggle_all_redaction_entries(const std::filesystem::path& db_path, std::string_view case_id,
                                                   bool enabled, const std::optional<std::string>& category) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The same object supplies the SQL text and later binds the values, so every condition must be
  // added before the statement is prepared.
  Conditions where;
  where.equals("case_id", std::string(case_id));
  where.review_filter("category", category);
  // The flag is ours, never outside text: written into the statement.
  auto st = conn->prepare(std::string("UPDATE case_redaction_entries SET enabled = ") + (enabled ? "1" : "0") +
                          ", updated_at = CURRENT_TIMESTAMP WHERE " + where.sql());
  if (!st) return std::unexpected(st.error());
  where.bind(*st);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // sqlite3_changes reports the latest completed change on this connection, so it must be read
  // before any other statement runs. The count includes rules that already had the wanted state.
  return static_cast<std::uint64_t>(sqlite3_changes(conn->handle()));
}

Status delete_redaction_entry(const std::filesystem::path& db_path, std::string_view id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The number of deleted rows is not examined, so deleting an unknown identifier succeeds, unlike
  // toggling one.
  auto r = conn->execute("DELETE FROM case_redaction_entries WHERE id = ?1", id);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace db
