// Anomalies that the engine's case analysis found (table case_anomalies):
// listed in order of importance with their evidence references decoded, and
// the lawyer's decision on one of them.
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

// One piece of evidence behind an anomaly. Read from evidence_refs_json as
// an object with all four keys or as an array of the four values in order.
struct AnomalyRef {
  std::string doc_id;
  std::string doc_title;
  std::int64_t page_no = 0;
  std::string quote;
  static constexpr bool kAllowArray = true;
};
void read_record(util::RecordReader& r, AnomalyRef& v);

struct AnomalyItem {
  std::string id;
  std::string case_id;
  std::string anomaly_type;
  std::string severity;
  std::string title;
  std::string description;
  std::vector<AnomalyRef> evidence_refs;
  std::string detection_mode;
  std::string status;
  std::optional<std::string> lawyer_note;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// Field order as declared; every key present, absent values as null.
util::OrderedJson to_json(const AnomalyRef& r);
util::OrderedJson to_json(const AnomalyItem& a);
util::OrderedJson to_json(const std::vector<AnomalyItem>& list);

// Maps a row holding the twelve columns of case_anomalies, read by name.
// evidence_refs_json is read first, as a JSON array of AnomalyRef through
// the strict record reader (a repeated key, a missing or mistyped field, an
// element left over in array form or text after the value refuse it); a
// refused text gives an empty list and the row still maps.
// Failure: the database's conversion error of the first required text that
// is NULL or not text, or of an optional one that is not text.
Result<AnomalyItem> row_to_anomaly_item(const Statement& st);

// The anomalies of one case, at most 200: status rank (open, confirmed,
// other), severity rank (high, medium, other), model findings before rules,
// newest created_at first with undated rows last. A filter that is absent,
// "" or "all" does not filter. Failure: the open message or the database's
// text; one unreadable row fails the whole listing.
Result<std::vector<AnomalyItem>> list_anomalies(const std::filesystem::path& db_path, std::string_view case_id,
                                                const std::optional<std::string>& status,
                                                const std::optional<std::string>& anomaly_type,
                                                const std::optional<std::string>& severity);

// Sets the status ("open", "confirmed" or "dismissed") and the note (absent
// stores NULL) of one anomaly, refreshes updated_at and answers the re-read
// row. Failure: "非法异常项状态: {status}" before anything is opened,
// "异常项不存在: {id}", the open message or the database's text.
Result<AnomalyItem> update_anomaly(const std::filesystem::path& db_path, std::string_view id,
                                   std::string_view status, const std::optional<std::string>& note);

}  // namespace db
