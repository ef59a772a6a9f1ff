/*
 * Writes, lists and deletes the versions held in case_deliverables. The save, list and delete
 * operations all start in open_with_table, so the table exists before any other statement runs. A
 * save passes its payload through fill_defaults, then either rewrites one row or appends a
 * version, and finally reads that row back by its id. Reading back and listing share one column
 * list and one row mapper, which must agree on column positions.
 */
#include "db/deliverables.h"

#include "db/case_summary.h"
#include "db/migrations.h"
#include "db/row.h"
#include "db/vault.h"
#include "util/ids.h"
#include "util/text.h"

namespace db {

namespace {

// map_deliverable_row reads these columns by number, from 0 for id to 18 for updated_at, with
// outline_json at 9 and status at 13. Adding, removing or moving a column here shifts the later
// ones and needs the same change there.
constexpr std::string_view kSelectColumns =
    "SELECT id, case_id, doc_kind, title, stance, client_party, opposing_party, court_stage, strategy_note, "
    "outline_json, content_markdown, table_rows_json, lint_json, status, model_id, total_tokens, version_no, "
    "created_at, updated_at FROM case_deliverables";

Result<Connection> open_with_table(const std::filesystem::path& db_path) {
  auto conn = open_conn(db_path);
  if (!conn) return conn;
  // Only this failure gets the table prefix; an open error is passed on as it came, so the two can
  // be told apart.
  if (auto r = conn->exec(kCaseDeliverablesTable); !r) return std::unexpected("初始化交付文书表失败: " + r.error());
  return conn;
}

// The column text of a JSON field: compact, keys in byte order, or NULL.
std::optional<std::string> column_json(const std::optional<util::Json>& v) {
  // The missing value is bound as SQL NULL, which the COALESCE in update_row takes as "keep what
  // is stored".
  if (!v) return std::nullopt;
  return util::dump_compact(*v);
}

// A stored JSON text as a value; `fallback` for NULL or text that is not JSON.
util::Json parse_column(const std::optional<std::string>& text, util::Json fallback) {
  if (!text) return fallback;
  util::Json v = util::parse_json_lenient(*text);
  // A discarded value is nlohmann's mark for text that failed to parse. The stored text "null"
  // does parse, so it comes back as JSON null and not as the fallback.
  return v.is_discarded() ? fallback : v;
}

// Values held in nlohmann::json (sorted keys) moved into the record's form.
util::OrderedJson ordered(const util::Json& v) { return util::OrderedJson(v); }

// The values that both the UPDATE and the INSERT bind after defaulting. The parties and the
// strategy note have no default and are bound straight from the payload.
struct Columns {
  std::string stance, court_stage, status, content_markdown, title;
  std::optional<std::string> outline_json, table_rows_json;
  std::string lint_json;
};

// Defaults replace absent fields only; an empty string that was sent stays empty. They serve
// updates as well: a save with an id but no stance writes "plaintiff" over the stored stance, and
// one without content writes an empty text.
Columns fill_defaults(const SaveDeliverablePayload& p) {
  Columns c;
  c.stance = p.stance.value_or("plaintiff");
  c.court_stage = p.court_stage.value_or("first_instance");
  c.status = p.status.value_or("draft");
  c.content_markdown = p.content_markdown.value_or("");
  c.title = util::trim(p.title);
  c.outline_json = column_json(p.outline);
  c.table_rows_json = column_json(p.table_rows);
  // Absent lint becomes the text "[]" and not NULL, so an update without lint replaces the stored
  // list with an empty one, unlike outline and table rows.
  c.lint_json = p.lint ? util::dump_compact(*p.lint) : "[]";
  return c;
}

// Needs p.id to be set, since it is dereferenced without a check; save_deliverable tests it first.
// The parties and the strategy note are written without COALESCE, so leaving them out of an update
// sets them to NULL.
Status update_row(Connection& conn, const SaveDeliverablePayload& p, const Columns& c) {
  auto changed = conn.execute(
      "UPDATE case_deliverables SET title = ?1, stance = ?2, client_party = ?3, opposing_party = ?4, "
      "court_stage = ?5, strategy_note = ?6, outline_json = COALESCE(?7, outline_json), content_markdown = ?8, "
      "table_rows_json = COALESCE(?9, table_rows_json), lint_json = ?10, status = ?11, "
      "updated_at = CURRENT_TIMESTAMP WHERE id = ?12 AND case_id = ?13",
      c.title, c.stance, p.client_party, p.opposing_party, c.court_stage, p.strategy_note, c.outline_json,
      c.content_markdown, c.table_rows_json, c.lint_json, c.status, *p.id, p.case_id);
  if (!changed) return std::unexpected("保存交付文书失败: " + changed.error());
  // SQLite counts a matched row as changed even when the new values equal the old ones. Zero
  // therefore means that no row has this id in this case, which includes an id that belongs to
  // another case.
  if (*changed == 0) return std::unexpected("未找到交付文书: " + *p.id);
  return {};
}

// The next version number is read and the row inserted under one write
// lock, so two savers never take the same number.
Result<std::string> insert_version(Connection& conn, const SaveDeliverablePayload& p, const Columns& c) {
  auto fail = [](const std::string& e) { return std::unexpected("创建交付文书失败: " + e); };
  auto tx = Transaction::immediate(conn);
  if (!tx) return fail(tx.error());
  // The first version finds no rows, gets 0 and is stored as 1. With versions 1 and 3 present the
  // next is 4, so gaps are not filled; if the highest, 3, has been deleted, the next save takes 3
  // again.
  auto highest = conn.query_value<std::int64_t>(
      "SELECT COALESCE(MAX(version_no), 0) FROM case_deliverables WHERE case_id = ?1 AND doc_kind = ?2", p.case_id,
      p.doc_kind);
  if (!highest) return fail(highest.error());
  const std::string id = util::new_id("dlv_", 12);
  // model_id, total_tokens and both timestamps are not listed, so a new row gets whatever the
  // table definition gives them.
  auto inserted = conn.execute(
      "INSERT INTO case_deliverables (id, case_id, doc_kind, title, stance, client_party, opposing_party, "
      "court_stage, strategy_note, outline_json, content_markdown, table_rows_json, lint_json, status, version_no) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
      id, p.case_id, p.doc_kind, c.title, c.stance, p.client_party, p.opposing_party, c.court_stage,
      p.strategy_note, c.outline_json, c.content_markdown, c.table_rows_json, c.lint_json, c.status,
      highest->value_or(0) + 1);
  if (!inserted) return fail(inserted.error());
  // The new id is answered only once the commit has succeeded, so the caller never looks up a row
  // that was not kept.
  if (auto r = tx->commit(); !r) return fail(r.error());
  return id;
}

}  // namespace

// The order of these calls matches the order of values in the array form of the request, so a new
// field in the middle would shift the meaning of the later positions.
void read_record(util::RecordReader& r, SaveDeliverablePayload& v) {
  r.optional("id", v.id);
  r.required("case_id", v.case_id);
  r.required("doc_kind", v.doc_kind);
  r.required("title", v.title);
  r.optional("stance", v.stance);
  r.optional("client_party", v.client_party);
  r.optional("opposing_party", v.opposing_party);
  r.optional("court_stage", v.court_stage);
  r.optional("strategy_note", v.strategy_note);
  r.optional("outline", v.outline);
  r.optional("content_markdown", v.content_markdown);
  r.optional("table_rows", v.table_rows);
  r.optional("lint", v.lint);
  r.optional("status", v.status);
}

// OrderedJson keeps insertion order, so the sequence of these assignments is the key order of the
// output.
util::OrderedJson to_json(const DeliverableRecord& d) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = d.id;
  j["case_id"] = d.case_id;
  j["doc_kind"] = d.doc_kind;
  j["title"] = d.title;
  j["stance"] = d.stance;
  j["client_party"] = util::or_null(d.client_party);
  j["opposing_party"] = util::or_null(d.opposing_party);
  j["court_stage"] = d.court_stage;
  j["strategy_note"] = util::or_null(d.strategy_note);
  j["outline"] = ordered(d.outline);
  j["content_markdown"] = d.content_markdown;
  j["table_rows"] = ordered(d.table_rows);
  j["lint"] = ordered(d.lint);
  j["status"] = d.status;
  j["model_id"] = util::or_null(d.model_id);
  j["total_tokens"] = d.total_tokens;
  j["version_no"] = d.version_no;
  j["created_at"] = util::or_null(d.created_at);
  j["updated_at"] = util::or_null(d.updated_at);
  return j;
}

util::OrderedJson to_json(const std::vector<DeliverableRecord>& list) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& d : list) out.push_back(to_json(d));
  return out;
}

Result<DeliverableRecord> map_deliverable_row(const Statement& st) {
  using row::take;
  DeliverableRecord d;
  std::string err;
  std::optional<std::string> outline, table_rows, lint;
  std::optional<std::int64_t> tokens, version;
  // The chain stops at the first take that fails and leaves its message in err, which is why the
  // result of the expression itself is not used. The three JSON texts are read first, so when
  // several columns are unreadable, an error in one of them is the one reported.
  take(row::opt_text(st, 9), outline, err) && take(row::opt_text(st, 11), table_rows, err) &&
      take(row::opt_text(st, 12), lint, err) && take(row::text(st, 0), d.id, err) &&
      take(row::text(st, 1), d.case_id, err) && take(row::text(st, 2), d.doc_kind, err) &&
      take(row::text(st, 3), d.title, err) && take(row::text(st, 4), d.stance, err) &&
      take(row::opt_text(st, 5), d.client_party, err) && take(row::opt_text(st, 6), d.opposing_party, err) &&
      take(row::text(st, 7), d.court_stage, err) && take(row::opt_text(st, 8), d.strategy_note, err) &&
      take(row::text(st, 10), d.content_markdown, err) && take(row::text(st, 13), d.status, err) &&
      take(row::opt_text(st, 14), d.model_id, err) && take(row::opt_integer(st, 15), tokens, err) &&
      take(row::opt_integer(st, 16), version, err) && take(row::opt_text(st, 17), d.created_at, err) &&
      take(row::opt_text(st, 18), d.updated_at, err);
  if (!err.empty()) return std::unexpected(err);
  d.outline = parse_column(outline, nullptr);
  d.table_rows = parse_column(table_rows, nullptr);
  d.lint = parse_column(lint, util::Json::array());
  // A NULL count reads as 0 and a NULL version as 1, the same values a fresh DeliverableRecord
  // starts with.
  d.total_tokens = tokens.value_or(0);
  d.version_no = version.value_or(1);
  return d;
}

Result<DeliverableRecord> save_deliverable(const std::filesystem::path& db_path, const SaveDeliverablePayload& p) {
  auto conn = open_with_table(db_path);
  if (!conn) return std::unexpected(conn.error());
  const Columns c = fill_defaults(p);
  std::string id;
  // A blank id, such as "  ", counts as none and appends a version. Trimming serves this test
  // only: the update matches the id exactly as sent, surrounding spaces included.
  if (p.id && !util::trim(*p.id).empty()) {
    if (auto r = update_row(*conn, p, c); !r) return std::unexpected(r.error());
    id = *p.id;
  } else {
    auto created = insert_version(*conn, p, c);
    if (!created) return std::unexpected(created.error());
    id = std::move(*created);
  }
  // Reading the row back picks up what the database filled in or kept, such as timestamps, version
  // and an outline that was not sent. The write is already done by now, so an error from here on
  // does not undo it.
  auto st = conn->query(std::string(kSelectColumns) + " WHERE id = ?1", id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // Reached when the row vanished between the write and this read, for example through a delete on
  // another connection.
  if (!*row) return std::unexpected(std::string(kNoRows));
  return map_deliverable_row(*st);
}

Result<std::vector<DeliverableRecord>> list_deliverables(const std::filesystem::path& db_path,
                                                         std::string_view case_id) {
  auto conn = open_with_table(db_path);
  if (!conn) return std::unexpected(conn.error());
  // CURRENT_TIMESTAMP counts in whole seconds, so two saves within one second tie on updated_at,
  // and the version number then decides.
  auto st = conn->query(std::string(kSelectColumns) +
                            " WHERE case_id = ?1 ORDER BY updated_at DESC, version_no DESC",
                        case_id);
  if (!st) return std::unexpected(st.error());
  std::vector<DeliverableRecord> out;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto d = map_deliverable_row(*st);
    // One unreadable row fails the whole listing; no partial list is answered.
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
}

Status delete_deliverable(const std::filesystem::path& db_path, std::string_view id) {
  auto conn = open_with_table(db_path);
  if (!conn) return std::unexpected(conn.error());
  // Matches by id alone, without the case. The remaining versions keep their numbers.
  auto r = conn->execute("DELETE FROM case_deliverables WHERE id = ?1", id);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace db
