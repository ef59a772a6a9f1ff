// Deliverables: versioned drafts of a case's legal documents (table
// case_deliverables). A save without an identifier appends the next version
// of that case's document of that kind; a save with one rewrites that row.
// Every operation opens its own connection and first creates the table when
// it is missing (without its index).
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

// The request of a save: an object with these snake_case keys, or an array
// of exactly the 14 values in this order. Absent and null fields take the
// defaults that save_deliverable fills in.
struct SaveDeliverablePayload {
  std::optional<std::string> id;
  std::string case_id;
  std::string doc_kind;
  std::string title;
  std::optional<std::string> stance;
  std::optional<std::string> client_party;
  std::optional<std::string> opposing_party;
  std::optional<std::string> court_stage;
  std::optional<std::string> strategy_note;
  std::optional<util::Json> outline;
  std::optional<std::string> content_markdown;
  std::optional<util::Json> table_rows;
  std::optional<util::Json> lint;
  std::optional<std::string> status;
  static constexpr bool kAllowArray = true;
};
void read_record(util::RecordReader& r, SaveDeliverablePayload& v);

// One stored version, the 19 columns of the table in order.
struct DeliverableRecord {
  std::string id;
  std::string case_id;
  std::string doc_kind;
  std::string title;
  std::string stance;
  std::optional<std::string> client_party;
  std::optional<std::string> opposing_party;
  std::string court_stage;
  std::optional<std::string> strategy_note;
  util::Json outline;     // null when the column is NULL or not JSON
  std::string content_markdown;
  util::Json table_rows;  // null when the column is NULL or not JSON
  util::Json lint;        // [] when the column is NULL or not JSON
  std::string status;
  std::optional<std::string> model_id;
  std::int64_t total_tokens = 0;
  std::int64_t version_no = 1;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// Field order as declared; every key present, absent values as null; the
// JSON members as compact values with their object keys in byte order.
util::OrderedJson to_json(const DeliverableRecord& d);
util::OrderedJson to_json(const std::vector<DeliverableRecord>& list);

// Maps a row holding the 19 columns in table order, read by position.
// Failure: the database layer's conversion error of the first column that
// cannot be read as its type. A bad JSON text is never an error.
Result<DeliverableRecord> map_deliverable_row(const Statement& st);

// With a non-blank `id`: updates the row with that exact id in that case
// (doc_kind, version, model_id, total_tokens and created_at kept; outline and
// table rows kept when the request leaves them out). Without: inserts the
// next version of (case_id, doc_kind), the number read and the row inserted
// in one BEGIN IMMEDIATE transaction. Answers the row as read back.
// Failure: the open message; "初始化交付文书表失败: {}"; "保存交付文书失败: {}";
// "未找到交付文书: {id}"; "创建交付文书失败: {}" (the version query
// included); the bare database text when only the read-back fails.
Result<DeliverableRecord> save_deliverable(const std::filesystem::path& db_path, const SaveDeliverablePayload& p);

// The case's versions, newest update first, then higher version first.
// Failure: the open message, the table message, or the bare database text.
Result<std::vector<DeliverableRecord>> list_deliverables(const std::filesystem::path& db_path,
                                                         std::string_view case_id);

// Deletes the row with that id; no row is no error.
Status delete_deliverable(const std::filesystem::path& db_path, std::string_view id);

}  // namespace db
