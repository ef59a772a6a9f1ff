// Whether a case's parties were extracted under older party rules.
#pragma once

#include <filesystem>
#include <string_view>

namespace db {

// The party-rules version the engine's party refresh records when it ends.
inline constexpr int kCurrentPartyRulesVersion = 8;

// True when the case has documents and its recorded party-rules version is
// below the current one or cannot be read (no such case or column). False
// when the database cannot be opened or the documents cannot be counted.
bool case_needs_party_rules_upgrade(const std::filesystem::path& db_path, std::string_view case_id);

}  // namespace db
