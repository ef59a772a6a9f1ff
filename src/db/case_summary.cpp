/*
 * Reads cases with their counters from the database and turns them into JSON. One SELECT text
 * feeds both readers: read_case_summary appends an id filter, list_cases appends an order, and
 * each passes the current row to row_to_case_summary. Columns are matched by name, so an alias in
 * the SELECT and the string in the mapper must stay equal, while column order is free. A new field
 * needs a place in the SELECT, the struct, the mapper and to_json.
 */
#include "db/case_summary.h"

#include "db/row.h"
#include "db/vault.h"
#include "util/text.h"

namespace db {

// Counters are subqueries rather than joins, because joining several child tables would multiply
// rows: 2 documents and 3 pages would count as 6. They run for each case returned. The COALESCE
// defaults let the mapper read those columns as required text although the table may hold NULL.
// The text ends without a space, so an appended clause must start with one.
const std::string_view CASE_SUMMARY_SELECT =
    "SELECT c.id, c.name, c.case_number, "
    "COALESCE(c.practice_area, 'general') AS practice_area, "
    "COALESCE(c.trial_stage, 'first_instance') AS trial_stage, "
    "COALESCE(c.trial_stage_source, 'auto') AS trial_stage_source, "
    "COALESCE(c.client_side, 'na') AS client_side, "
    "COALESCE(c.client_party_role, '') AS client_party_role, "
    "c.filing_profile, c.source_dir, c.filing_dir, c.local_mirror_dir, c.mirror_synced_at, "
    "COALESCE(c.group_name, '') AS group_name, "
    "c.security_level, c.mcp_enabled, c.mcp_redact, "
    "c.redaction_scanned_at, COALESCE(c.redaction_scanned_blocks, 0) AS redaction_scanned_blocks, "
    "c.created_at, "
    "(SELECT COUNT(*) FROM case_redaction_entries cre WHERE cre.case_id = c.id AND cre.enabled = 1) "
    "AS redaction_enabled_count, "
    "(SELECT COUNT(*) FROM case_redaction_entries cre WHERE cre.case_id = c.id) AS redaction_total_count, "
    "(SELECT COUNT(*) FROM documents d WHERE d.case_id = c.id) AS doc_count, "
    "(SELECT COUNT(*) FROM pages p WHERE p.case_id = c.id) AS page_count, "
    "(SELECT COUNT(*) FROM blocks b WHERE b.case_id = c.id) AS block_count, "
    "(SELECT COUNT(*) FROM pending_verifications pv WHERE pv.case_id = c.id AND pv.status = 'pending') "
    "AS pending_count, "
    "(SELECT COUNT(*) FROM pending_verifications pv WHERE pv.case_id = c.id AND pv.status = 'pending' "
    "AND pv.item_category = 'low_confidence') AS low_confidence_pending_count, "
    "(SELECT COUNT(*) FROM entities_stamps s WHERE s.case_id = c.id) AS stamp_count, "
    "(SELECT COUNT(*) FROM entities_finance f WHERE f.case_id = c.id) AS finance_count, "
    "(SELECT COUNT(*) FROM entities_persons ep WHERE ep.case_id = c.id "
    "AND COALESCE(ep.person_role, 'other') != 'excluded') AS person_count, "
    "(SELECT COUNT(*) FROM entities_events ee WHERE ee.case_id = c.id) AS event_count, "
    "(SELECT COUNT(*) FROM case_anomalies ca WHERE ca.case_id = c.id AND ca.status = 'open') AS anomaly_count "
    "FROM cases c";

using row::take;

namespace {

// Keeps absent and empty apart: no value becomes null, an empty string stays "". Wrapping the
// string gives both branches of the conditional one type.
util::OrderedJson opt(const std::optional<std::string>& v) { return v ? util::OrderedJson(*v) : nullptr; }

}  // namespace

// Ordered JSON keeps insertion order, so the order of these assignments is the order of the keys
// in the output. The scan time and scanned block count are not written; only the flag derived from
// them is.
util::OrderedJson to_json(const CaseSummary& c) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["case_number"] = opt(c.case_number);
  j["practice_area"] = c.practice_area;
  j["trial_stage"] = c.trial_stage;
  j["trial_stage_source"] = c.trial_stage_source;
  j["client_side"] = c.client_side;
  j["client_party_role"] = c.client_party_role;
  j["filing_profile"] = opt(c.filing_profile);
  j["source_dir"] = opt(c.source_dir);
  j["filing_dir"] = opt(c.filing_dir);
  j["local_mirror_dir"] = opt(c.local_mirror_dir);
  j["mirror_synced_at"] = opt(c.mirror_synced_at);
  j["group_name"] = c.group_name;
  j["security_level"] = c.security_level;
  j["mcp_enabled"] = c.mcp_enabled;
  j["mcp_redact"] = c.mcp_redact;
  j["redaction_enabled_count"] = c.redaction_enabled_count;
  j["redaction_total_count"] = c.redaction_total_count;
  j["redaction_clean_scanned"] = c.redaction_clean_scanned;
  j["created_at"] = opt(c.created_at);
  j["doc_count"] = c.doc_count;
  j["page_count"] = c.page_count;
  j["block_count"] = c.block_count;
  j["pending_count"] = c.pending_count;
  j["low_confidence_pending_count"] = c.low_confidence_pending_count;
  j["stamp_count"] = c.stamp_count;
  j["finance_count"] = c.finance_count;
  j["person_count"] = c.person_count;
  j["event_count"] = c.event_count;
  j["anomaly_count"] = c.anomaly_count;
  return j;
}

// Starts from an explicit array so that an empty list becomes [] and not null.
util::OrderedJson to_json(const std::vector<CaseSummary>& list) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& c : list) out.push_back(to_json(c));
  return out;
}

// Works in chains of take calls joined by &&: a chain stops at the first column that fails, and
// the check of `err` after it returns that column's message. Each chain needs its own check, or a
// later one would run on after an error.
Result<CaseSummary> row_to_case_summary(const Statement& st) {
  CaseSummary c;
  std::string err;
  // Counters the clean-scan flag needs come first.
  take(row::integer(st, "redaction_enabled_count"), c.redaction_enabled_count, err) &&
      take(row::integer(st, "redaction_total_count"), c.redaction_total_count, err) &&
      take(row::integer(st, "block_count"), c.block_count, err);
  if (!err.empty()) return std::unexpected(err);

  // The scan columns are read leniently. A missing time or an unreadable count only turns the flag
  // off and does not fail the row.
  const std::optional<std::string> scanned_at = row::text_or_absent(st, "redaction_scanned_at");
  auto scanned_blocks_r = row::integer(st, "redaction_scanned_blocks");
  const std::int64_t scanned_blocks = scanned_blocks_r ? *scanned_blocks_r : 0;
  // True only if a scan covered exactly the blocks present now and the case has no redaction
  // entries, enabled or disabled. With 120 blocks scanned, 120 present and 0 entries it is true;
  // one added block makes it 120 against 121 and false. The test for more than 0 keeps a case
  // without blocks from passing as 0 == 0.
  c.redaction_clean_scanned = scanned_at && !util::trim(*scanned_at).empty() && scanned_blocks > 0 &&
                              scanned_blocks == c.block_count && c.redaction_total_count == 0;

  // SQLite has no boolean type, so the switches are read as integers and converted once the last
  // chain has succeeded.
  std::int64_t mcp_enabled = 0, mcp_redact = 0;
  take(row::text(st, "id"), c.id, err) && take(row::text(st, "name"), c.name, err) &&
      take(row::opt_text(st, "case_number"), c.case_number, err) &&
      take(row::text(st, "practice_area"), c.practice_area, err) &&
      take(row::text(st, "trial_stage"), c.trial_stage, err) &&
      take(row::text(st, "trial_stage_source"), c.trial_stage_source, err) &&
      take(row::text(st, "client_side"), c.client_side, err) &&
      take(row::text(st, "client_party_role"), c.client_party_role, err) &&
      take(row::opt_text(st, "filing_profile"), c.filing_profile, err) &&
      take(row::opt_text(st, "source_dir"), c.source_dir, err) &&
      take(row::opt_text(st, "filing_dir"), c.filing_dir, err);
  if (!err.empty()) return std::unexpected(err);

  // text_or_absent reports no error, so these two columns stay outside the chains and cannot fail
  // the row.
  c.local_mirror_dir = row::text_or_absent(st, "local_mirror_dir");
  c.mirror_synced_at = row::text_or_absent(st, "mirror_synced_at");

  take(row::text(st, "group_name"), c.group_name, err) &&
      take(row::text(st, "security_level"), c.security_level, err) &&
      take(row::integer(st, "mcp_enabled"), mcp_enabled, err) &&
      take(row::integer(st, "mcp_redact"), mcp_redact, err) &&
      take(row::opt_text(st, "created_at"), c.created_at, err) &&
      take(row::integer(st, "doc_count"), c.doc_count, err) &&
      take(row::integer(st, "page_count"), c.page_count, err) &&
      take(row::integer(st, "pending_count"), c.pending_count, err) &&
      take(row::integer(st, "low_confidence_pending_count"), c.low_confidence_pending_count, err) &&
      take(row::integer(st, "stamp_count"), c.stamp_count, err) &&
      take(row::integer(st, "finance_count"), c.finance_count, err) &&
      take(row::integer(st, "person_count"), c.person_count, err) &&
      take(row::integer(st, "event_count"), c.event_count, err) &&
      take(row::integer(st, "anomaly_count"), c.anomaly_count, err);
  if (!err.empty()) return std::unexpected(err);
  // Only a stored 1 means on; any other integer, such as 2, reads as off.
  c.mcp_enabled = mcp_enabled == 1;
  c.mcp_redact = mcp_redact == 1;
  return c;
}

Result<CaseSummary> read_case_summary(Connection& conn, std::string_view case_id) {
  auto st = conn.query(std::string(CASE_SUMMARY_SELECT) + " WHERE c.id = ?1", case_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // A missing case is an error of its own, distinct from a failed step, and carries the fixed text
  // kNoRows.
  if (!*row) return std::unexpected(kNoRows);
  return row_to_case_summary(*st);
}

// All or nothing: a failed step or a single row that cannot be mapped discards the cases collected
// so far and returns the error.
Result<std::vector<CaseSummary>> list_cases(const std::filesystem::path& db_path) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->prepare(std::string(CASE_SUMMARY_SELECT) + " ORDER BY c.created_at DESC, c.id ASC");
  if (!st) return std::unexpected(st.error());
  std::vector<CaseSummary> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The mapper reads the statement's current row, so it has to run before the next step.
    auto c = row_to_case_summary(*st);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace db
