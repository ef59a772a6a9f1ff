// The case's reversible redaction dictionary (table case_redaction_entries):
// rules mapping a sensitive original text, with aliases, to a token unique in
// the case. The lawyer edits rules here; the engine's scan adds 'auto' rules
// and counts hits, its export and restore apply the tokens.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "util/json.h"

namespace db {

struct RedactionEntry {
  std::string id;
  std::string case_id;
  std::string category;
  std::string original_text;
  std::vector<std::string> aliases;
  std::string token;
  bool enabled = true;
  std::string source;
  std::int64_t hit_count = 0;
};

// The nine keys in field order.
util::OrderedJson to_json(const RedactionEntry& e);
util::OrderedJson to_json(const std::vector<RedactionEntry>& list);

// Maps a row holding the nine columns, read by name. aliases_json that is
// not a JSON array of strings gives no alias. Failure: the database layer's
// error for a missing column, a NULL text or a value of the wrong type.
Result<RedactionEntry> row_to_redaction_entry(const Statement& st);

// The category if it is one of the ten names exactly, else "custom".
std::string normalize_redaction_category(std::string_view category);

// "[" label "_" four characters of SUFFIX_ALPHABET "]", the label chosen by
// the category and the language of `original` (kana: Japanese; Latin letters
// without Han: English; else Chinese). Draws until the token is unused in the
// case (a failed check accepts the draw; the unique index still guards).
// Failure after 200 taken draws: "无法生成唯一脱敏代号".
Result<std::string> generate_redaction_token(Connection& conn, std::string_view case_id,
                                             std::string_view category, std::string_view original);

// Adds a rule (id absent or blank; source 'manual', a new token) or updates
// rule `id` of the case (category, text, aliases, flag; never its token,
// source or hit count), then reads the rule back by id and case. The
// original is trimmed; aliases are trimmed, blanks and copies of the
// original dropped, kept in order. Failure: "敏感原文不能为空" before anything
// is opened, the open message, "更新脱敏规则失败: …", "新增脱敏规则失败: …",
// the token failure, or the database layer's text (no row: an id of no rule
// of this case, another case's rule included).
Result<RedactionEntry> upsert_redaction_entry(const std::filesystem::path& db_path, std::string_view case_id,
                                              const std::optional<std::string>& id, std::string_view category,
                                              std::string_view original_text, const std::vector<std::string>& aliases,
                                              bool enabled);

// The case's rules: enabled first, then by hit count and original length
// (both descending), then by id. Failure: the open message or the database's text.
Result<std::vector<RedactionEntry>> list_redaction_entries(const std::filesystem::path& db_path,
                                                           std::string_view case_id);

// Sets one rule's flag (any case) and answers it. Failure: "脱敏规则不存在: {id}",
// the open message or the database's text.
Result<bool> toggle_redaction_entry(const std::filesystem::path& db_path, std::string_view id, bool enabled);

// Sets the flag of the case's rules, of one category unless the category is
// absent, "" or exactly "all"; answers the number of rules written.
Result<std::uint64_t> toggle_all_redaction_entries(const std::filesystem::path& db_path, std::string_view case_id,
                                                   bool enabled, const std::optional<std::string>& category);

// Deletes one rule; no rule with that id is no error.
Status delete_redaction_entry(const std::filesystem::path& db_path, std::string_view id);

}  // namespace db
