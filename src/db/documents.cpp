/*
 * Reads documents with their counters from the vault and turns them into JSON. One shared SELECT
 * names its columns, row_to_document_item looks them up by those names, and list_documents adds
 * the condition and order; a renamed or added column must therefore change in the SELECT, the
 * mapper and to_json together. The LIKE escaping at the end stands apart from this path.
 */
#include "db/documents.h"

#include "db/row.h"
#include "db/vault.h"
#include "util/text.h"

namespace db {

// The LEFT JOIN keeps documents without a source file; their file columns are NULL. The counts are
// subqueries because joined tables would multiply each other: 3 pages and 2 pending items would
// give 6 rows. A status of "  " is trimmed to "", made NULL by NULLIF and so read as 'auto'.
const std::string_view DOCUMENT_ITEM_SELECT =
    "SELECT d.id AS doc_id, d.doc_title, d.doc_type, d.page_start, d.page_end, d.markdown_rel_path, "
    "rf.file_name, rf.file_rel_path, "
    "(SELECT COUNT(*) FROM pages p WHERE p.doc_id = d.id) AS page_count, "
    "(SELECT COUNT(*) FROM pending_verifications pv WHERE pv.doc_id = d.id AND pv.status = 'pending') "
    "AS pending_count, "
    "(SELECT COUNT(*) FROM pending_verifications pv WHERE pv.doc_id = d.id AND pv.status = 'pending' "
    "AND pv.item_category = 'low_confidence') AS low_confidence_pending_count, "
    "COALESCE(NULLIF(TRIM(d.entity_scope_status), ''), 'auto') AS entity_scope_status, "
    "COALESCE(d.pending_entity_count, 0) AS pending_entity_count, "
    "COALESCE(d.pending_entity_preview, '[]') AS pending_entity_preview "
    "FROM documents d LEFT JOIN raw_files rf ON rf.id = d.raw_file_id";

namespace {

// An absent value becomes JSON null, so the key is present in the output either way.
util::OrderedJson opt(const std::optional<std::string>& v) { return v ? util::OrderedJson(*v) : nullptr; }
util::OrderedJson opt(const std::optional<std::int64_t>& v) { return v ? util::OrderedJson(*v) : nullptr; }

}  // namespace

util::OrderedJson to_json(const DocumentItem& d) {
  util::OrderedJson j = util::OrderedJson::object();
  j["doc_id"] = d.doc_id;
  j["doc_title"] = d.doc_title;
  j["doc_type"] = opt(d.doc_type);
  j["page_start"] = opt(d.page_start);
  j["page_end"] = opt(d.page_end);
  j["markdown_rel_path"] = opt(d.markdown_rel_path);
  j["file_name"] = opt(d.file_name);
  j["file_rel_path"] = opt(d.file_rel_path);
  j["page_count"] = d.page_count;
  j["pending_count"] = d.pending_count;
  j["low_confidence_pending_count"] = d.low_confidence_pending_count;
  j["entity_scope_status"] = d.entity_scope_status;
  j["pending_entity_count"] = d.pending_entity_count;
  j["pending_entity_preview"] = d.pending_entity_preview;
  return j;
}

util::OrderedJson to_json(const std::vector<DocumentItem>& list) {
  util::OrderedJson out = util::OrderedJson::array();
  for (const auto& d : list) out.push_back(to_json(d));
  return out;
}

// Reads the statement's current row, so step() must have answered true just before. The columns
// are found by name, which lets any query built on DOCUMENT_ITEM_SELECT use this mapper.
Result<DocumentItem> row_to_document_item(const Statement& st) {
  DocumentItem d;
  auto id = row::text(st, "doc_id");
  if (!id) return std::unexpected(id.error());
  auto title = row::text(st, "doc_title");
  if (!title) return std::unexpected(title.error());
  d.doc_id = std::move(*id);
  d.doc_title = std::move(*title);
  // Each pair joins a column name to the field it fills. The pairs of one list must have the same
  // type, which is why text, optional numbers and required numbers have a loop each.
  for (auto [column, out] : {std::pair{"doc_type", &d.doc_type}, std::pair{"markdown_rel_path", &d.markdown_rel_path},
                             std::pair{"file_name", &d.file_name}, std::pair{"file_rel_path", &d.file_rel_path}}) {
    auto v = row::opt_text(st, column);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  for (auto [column, out] : {std::pair{"page_start", &d.page_start}, std::pair{"page_end", &d.page_end}}) {
    auto v = row::opt_integer(st, column);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  for (auto [column, out] : {std::pair{"page_count", &d.page_count}, std::pair{"pending_count", &d.pending_count},
                             std::pair{"low_confidence_pending_count", &d.low_confidence_pending_count}}) {
    auto v = row::integer(st, column);
    if (!v) return std::unexpected(v.error());
    *out = *v;
  }
  // From here on a bad column no longer fails the row: the field keeps the default it was
  // constructed with.
  if (auto status = row::text_or_absent(st, "entity_scope_status")) {
    std::string t = util::trim(*status);
    if (!t.empty()) d.entity_scope_status = std::move(t);
  }
  if (auto n = row::integer(st, "pending_entity_count")) d.pending_entity_count = *n;
  // A missing preview is parsed as "[]" and gives an empty list.
  d.pending_entity_preview =
      row::json_string_list(row::text_or_absent(st, "pending_entity_preview").value_or(std::string("[]")));
  return d;
}

Result<std::vector<DocumentItem>> list_documents(const std::filesystem::path& db_path, std::string_view case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto st = conn->query(std::string(DOCUMENT_ITEM_SELECT) + " WHERE d.case_id = ?1 ORDER BY d.doc_title ASC", case_id);
  if (!st) return std::unexpected(st.error());
  std::vector<DocumentItem> out;
  while (true) {
    auto row = st->step();
    // One unreadable row fails the whole call, so a caller does not mistake a shortened list for
    // the complete one.
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto d = row_to_document_item(*st);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// Works in one pass, so the backslashes it adds are not escaped again: 50%_a becomes 50\%\_a. The
// query must say ESCAPE '\', as SQLite has no escape character by default. Going byte by byte is
// enough for UTF-8, where these three bytes do not occur inside a longer character.
std::string escape_like(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace db
