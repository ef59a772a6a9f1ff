// CaseSummary: a case with the counters of what it holds. The one shared
// query CASE_SUMMARY_SELECT defines every counter; every operation that
// changes or needs one case answers with read_case_summary.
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

struct CaseSummary {
  std::string id;
  std::string name;
  std::optional<std::string> case_number;
  std::string practice_area;
  std::string trial_stage;
  std::string trial_stage_source;
  std::string client_side;
  std::string client_party_role;
  std::optional<std::string> filing_profile;
  std::optional<std::string> source_dir;
  std::optional<std::string> filing_dir;
  std::optional<std::string> local_mirror_dir;
  std::optional<std::string> mirror_synced_at;
  std::string group_name;
  std::string security_level;
  bool mcp_enabled = false;
  bool mcp_redact = false;
  std::int64_t redaction_enabled_count = 0;
  std::int64_t redaction_total_count = 0;
  bool redaction_clean_scanned = false;
  std::optional<std::string> created_at;
  std::int64_t doc_count = 0;
  std::int64_t page_count = 0;
  std::int64_t block_count = 0;
  std::int64_t pending_count = 0;
  std::int64_t low_confidence_pending_count = 0;
  std::int64_t stamp_count = 0;
  std::int64_t finance_count = 0;
  std::int64_t person_count = 0;
  std::int64_t event_count = 0;
  std::int64_t anomaly_count = 0;
};

// The 31 keys in their fixed order, absent texts as null.
util::OrderedJson to_json(const CaseSummary& c);
util::OrderedJson to_json(const std::vector<CaseSummary>& list);

// "SELECT ... FROM cases c" without WHERE or ORDER BY; users append
// " ORDER BY c.created_at DESC, c.id ASC" or " WHERE c.id = ?1".
extern const std::string_view CASE_SUMMARY_SELECT;

// Maps the current row of CASE_SUMMARY_SELECT, columns by name. Failure: the
// error of the first required column that cannot be read (a NULL id, name
// or security level, a counter that is not an integer).
Result<CaseSummary> row_to_case_summary(const Statement& st);

// Re-reads one case. No row: "Query returned no rows".
Result<CaseSummary> read_case_summary(Connection& conn, std::string_view case_id);

// The database library's error for a query that found no row.
inline constexpr const char* kNoRows = "Query returned no rows";

// Every case, newest first (same second: smaller id first; NULL dates
// last), on a connection of its own. Failure: the open message, or the bare
// database error of the first statement or row that fails.
Result<std::vector<CaseSummary>> list_cases(const std::filesystem::path& db_path);

}  // namespace db
