/*
 * Compares the version recorded for a case with the current one and lets the document count decide
 * the remaining cases.
 */
#include "db/party_rules.h"

#include "db/vault.h"

namespace db {

bool case_needs_party_rules_upgrade(const std::filesystem::path& db_path, std::string_view case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return false;
  {
    // COALESCE turns a NULL version into 0, which is below the current one.
    auto st = conn->query("SELECT COALESCE(party_rules_version, 0) FROM cases WHERE id = ?1", case_id);
    if (st) {
      auto row = st->step();
      if (row && *row && st->column_type(0) == SQLITE_INTEGER &&
          st->get<std::int64_t>(0) >= kCurrentPartyRulesVersion)
        return false;
    }
  }
  auto docs = conn->query_value<std::int64_t>("SELECT COUNT(*) FROM documents WHERE case_id = ?1", case_id);
  return docs && *docs && **docs > 0;
}

}  // namespace db
