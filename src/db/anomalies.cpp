/*
 * Reads rows of case_anomalies into records, turns the records into JSON, and stores a decision on
 * a single row. The listing and the update select through the same column text and map rows by
 * column name in one shared mapper, so a column added or renamed in one place has to follow in the
 * other. Each of the two opens its own connection for the call. Errors come back as text inside
 * the Result, and the first one met ends the call.
 */
#include "db/anomalies.h"

#include "db/case_summary.h"
#include "db/review_filter.h"
#include "db/row.h"
#include "db/vault.h"

namespace db {

namespace {

// Has no WHERE, so that the listing and the re-read after an update can each append their own;
// what follows must begin with a blank.
constexpr std::string_view kAnomalyColumns =
    "SELECT id, case_id, anomaly_type, severity, title, description, evidence_refs_json, detection_mode, "
    "status, lawyer_note, created_at, updated_at FROM case_anomalies";

// The ranks are spelled out because sorting the words themselves would put 'confirmed' before
// 'open' and 'low' before 'medium'. Status weighs most: an open anomaly of low severity comes
// before a confirmed one of high severity. The limit cuts after sorting, so a case with more than
// 200 matches loses the lowest ranked ones.
constexpr std::string_view kAnomalyOrder =
    " ORDER BY CASE status WHEN 'open' THEN 0 WHEN 'confirmed' THEN 1 ELSE 2 END, "
    "CASE severity WHEN 'high' THEN 0 WHEN 'medium' THEN 1 ELSE 2 END, "
    "CASE detection_mode WHEN 'llm' THEN 0 ELSE 1 END, "
    "created_at DESC NULLS LAST LIMIT 200";

// Malformed references are no error: the anomaly lists without them.
std::vector<AnomalyRef> decode_evidence_refs(std::string_view text) {
  auto doc = util::parse_json_strict(text);
  if (!doc) return {};
  auto refs = util::read_json_value<std::vector<AnomalyRef>>(*doc);
  return refs ? std::move(*refs) : std::vector<AnomalyRef>{};
}

}  // namespace

// The order of these calls is also the order of the array form: ["d1", "Lease", 3, "text"] gives
// page_no 3. Swapping two calls would change the meaning of arrays already stored.
void read_record(util::RecordReader& r, AnomalyRef& v) {
  r.required("doc_id", v.doc_id);
  r.required("doc_title", v.doc_title);
  r.required("page_no", v.page_no);
  r.required("quote", v.quote);
}

util::OrderedJson to_json(const AnomalyRef& r) {
  return util::OrderedJson{{"doc_id", r.doc_id}, {"doc_title", r.doc_title}, {"page_no", r.page_no}, {"quote", r.quote}};
}

util::OrderedJson to_json(const AnomalyItem& a) {
  util::OrderedJson refs = util::OrderedJson::array();
  for (const auto& r : a.evidence_refs) refs.push_back(to_json(r));
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = a.id;
  j["case_id"] = a.case_id;
  j["anomaly_type"] = a.anomaly_type;
  j["severity"] = a.severity;
  j["title"] = a.title;
  j["description"] = a.description;
  j["evidence_refs"] = std::move(refs);
  j["detection_mode"] = a.detection_mode;
  j["status"] = a.status;
  j["lawyer_note"] = util::or_null(a.lawyer_note);
  j["created_at"] = util::or_null(a.created_at);
  j["updated_at"] = util::or_null(a.updated_at);
  return j;
}

util::OrderedJson to_json(const std::vector<AnomalyItem>& list) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& a : list) out.push_back(to_json(a));
  return out;
}

Result<AnomalyItem> row_to_anomaly_item(const Statement& st) {
  using row::take;
  AnomalyItem a;
  std::string err;
  std::string refs_json;
  // Read ahead of the other columns, so its conversion error is the one reported when several
  // columns are bad.
  if (!take(row::text(st, "evidence_refs_json"), refs_json, err)) return std::unexpected(err);
  a.evidence_refs = decode_evidence_refs(refs_json);
  // The chain stops at the first failing column, which keeps that column's message in err: with a
  // NULL title, description is never read. The value of the chain itself is dropped, and the test
  // of err below decides.
  take(row::text(st, "id"), a.id, err) &&
      take(row::text(st, "case_id"), a.case_id, err) &&
      take(row::text(st, "anomaly_type"), a.anomaly_type, err) &&
      take(row::text(st, "severity"), a.severity, err) &&
      take(row::text(st, "title"), a.title, err) &&
      take(row::text(st, "description"), a.description, err) &&
      take(row::text(st, "detection_mode"), a.detection_mode, err) &&
      take(row::text(st, "status"), a.status, err) &&
      take(row::opt_text(st, "lawyer_note"), a.lawyer_note, err) &&
      take(row::opt_text(st, "created_at"), a.created_at, err) &&
      take(row::opt_text(st, "updated_at"), a.updated_at, err);
  if (!err.empty()) return std::unexpected(err);
  return a;
}

Result<std::vector<AnomalyItem>> list_anomalies(const std::filesystem::path& db_path, std::string_view case_id,
                                                const std::optional<std::string>& status,
                                                const std::optional<std::string>& anomaly_type,
                                                const std::optional<std::string>& severity) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The SQL text and the bound values both come from this object, so all conditions must be added
  // before sql() is called, and bind must run before the first step.
  Conditions where;
  where.equals("case_id", std::string(case_id));
  where.review_filter("status", status);
  where.review_filter("anomaly_type", anomaly_type);
  where.review_filter("severity", severity);
  auto st = conn->prepare(std::string(kAnomalyColumns) + " WHERE " + where.sql() + std::string(kAnomalyOrder));
  if (!st) return std::unexpected(st.error());
  where.bind(*st);
  std::vector<AnomalyItem> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // A step without a row ends the listing and is its one successful exit; a case without
    // anomalies gives an empty list, not an error.
    if (!*row) return out;
    auto item = row_to_anomaly_item(*st);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
}

Result<AnomalyItem> update_anomaly(const std::filesystem::path& db_path, std::string_view id,
                                   std::string_view status, const std::optional<std::string>& note) {
  // The comparison is exact, so "Open" is refused.
  if (status != "open" && status != "confirmed" && status != "dismissed")
    return std::unexpected("非法异常项状态: " + std::string(status));
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  // The note is written along with the status, so a caller that only changes the status must pass
  // the present note again or it is cleared.
  auto changed = conn->execute(
      "UPDATE case_anomalies SET status = ?1, lawyer_note = ?2, updated_at = CURRENT_TIMESTAMP WHERE id = ?3",
      status, note, id);
  if (!changed) return std::unexpected(changed.error());
  // SQLite counts the rows the WHERE matched, even if their values stay the same. Zero therefore
  // means an unknown id, and repeating a decision is no error.
  if (*changed == 0) return std::unexpected("异常项不存在: " + std::string(id));
  // Read back so that the answer carries the updated_at the database has just set.
  auto st = conn->query(std::string(kAnomalyColumns) + " WHERE id = ?1", id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string(kNoRows));
  return row_to_anomaly_item(*st);
}

}  // namespace db
