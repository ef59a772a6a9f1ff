// Small operations on one case row for other subsystems: the two MCP
// switches, the stored security level and the custom hot-words.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

namespace db {

// Write the switch (1 or 0) and touch updated_at; answer the value written.
// Failure: the open message, the bare database error or "案件不存在: {id}".
Result<bool> toggle_case_mcp(const std::filesystem::path& db_path, std::string_view case_id, bool enabled);
Result<bool> toggle_case_mcp_redact(const std::filesystem::path& db_path, std::string_view case_id, bool enabled);

// The security level as stored; nothing on any failure or NULL.
std::optional<std::string> get_case_security_level_opt(const std::filesystem::path& db_path, std::string_view case_id);

// Each word trimmed; empty words, words over 48 characters and words equal
// to an earlier one (ASCII letters compared without case) dropped; at most
// `limit` words kept (no limit when `limit` is 0).
std::vector<std::string> normalize_hotwords(const std::vector<std::string>& words, std::size_t limit);

// The stored hot-words, normalised without a count limit; bad stored data
// reads as empty. Failure: the open message only.
Result<std::vector<std::string>> get_case_custom_hotwords(const std::filesystem::path& db_path,
                                                          std::string_view case_id);

// Stores at most 120 normalised words as compact JSON and answers them (an
// unknown case stores nothing and still answers them). Failure: the open
// message or "保存案件自定义热词失败: …".
Result<std::vector<std::string>> set_case_custom_hotwords(const std::filesystem::path& db_path,
                                                          std::string_view case_id,
                                                          const std::vector<std::string>& words);

}  // namespace db
