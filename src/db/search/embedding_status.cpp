/*
 * Counts a case's indexable blocks, then looks for a model and counts the case's vectors of that
 * model. The block count comes first because it is required; each later step that finds nothing
 * returns the status filled so far, with the remaining fields at their defaults.
 */
#include "db/search/embedding_status.h"

#include "db/search/vector_scan.h"
#include "db/vault.h"

namespace db {

namespace {

struct Model {
  std::string id;
  std::int64_t dimensions = 0;
};

// Model id (text) and dimensions (integer) of the statement's first row.
std::optional<Model> first_model(Result<Statement> st) {
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  // A row with a NULL or wrongly typed column counts as no model, which lets active_model go on to
  // its fallback.
  if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_INTEGER) return std::nullopt;
  return Model{st->get<std::string>(0), st->get<std::int64_t>(1)};
}

std::optional<Model> active_model(Connection& conn, const std::string& case_id) {
  // A missing embedding_meta table makes the prepare fail, which is treated like a table without
  // an active row.
  auto meta = first_model(conn.prepare(
      "SELECT model_id, dimensions FROM embedding_meta WHERE is_active = 1 ORDER BY created_at DESC LIMIT 1"));
  if (meta) return meta;
  return first_model(conn.query("SELECT model_id, dimensions FROM block_vectors WHERE case_id = ?1 LIMIT 1", case_id));
}

}  // namespace

util::OrderedJson to_json(const EmbeddingStatus& s) {
  util::OrderedJson j = util::OrderedJson::object();
  j["case_id"] = s.case_id;
  j["active_model"] = util::or_null(s.active_model);
  j["dimensions"] = s.dimensions;
  j["indexed_blocks"] = s.indexed_blocks;
  j["total_blocks"] = s.total_blocks;
  return j;
}

Result<EmbeddingStatus> get_embedding_status(const std::filesystem::path& db_path, const std::string& case_id) {
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  EmbeddingStatus out;
  out.case_id = case_id;
  auto total = conn->query_value<std::int64_t>(
      std::string("SELECT COUNT(*) FROM blocks WHERE case_id = ?1 AND ") + kIndexableBlock, case_id);
  if (!total) return std::unexpected(total.error());
  out.total_blocks = total->value_or(0);
  // This test precedes the model lookup, so an active model in embedding_meta is not reported
  // while the vector table does not exist.
  if (!vector_table_exists(*conn)) return out;
  auto model = active_model(*conn, case_id);
  if (!model) return out;
  auto indexed = conn->query_value<std::int64_t>(
      "SELECT COUNT(*) FROM block_vectors WHERE case_id = ?1 AND model_id = ?2", case_id, model->id);
  out.active_model = model->id;
  out.dimensions = model->dimensions;
  out.indexed_blocks = indexed && *indexed ? **indexed : 0;
  return out;
}

}  // namespace db
