// Built with -ffp-contract=off (cmake/semantic.cmake): each product and the
// running sum are rounded on their own.
#include "db/search/vector_scan.h"

#include <algorithm>
#include <cmath>

namespace db {

bool vector_table_exists(Connection& conn) {
  // The count comes back in two layers: an SQL failure leaves `n` empty, a missing row leaves `*n`
  // empty, and only then is the number itself compared.
  auto n = conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='block_vectors'");
  return n && *n && **n > 0;
}

bool filters(const std::optional<std::string>& filter) { return filter && !filter->empty(); }

// The placeholders stand in a fixed order: case, model, then document and section when asked for.
// Whoever binds them must pass the same two flags and follow that order.
std::string vector_scan_sql(bool doc_filter, bool section_filter, bool with_filter_columns) {
  std::string sql = "SELECT bv.block_id, bv.vector_blob";
  if (with_filter_columns) sql += ", b.doc_id, b.section_key";
  sql += " FROM block_vectors bv CROSS JOIN blocks b ON b.id = bv.block_id WHERE bv.case_id = ? AND bv.model_id = ?";
  if (doc_filter) sql += " AND b.doc_id = ?";
  if (section_filter) sql += " AND b.section_key = ?";
  return sql;
}

// For example, 0.23456 is scaled to 2345.6, rounded to 2346 and returned as 0.2346.
double round_score(double score) { return std::round(score * 10000.0) / 10000.0; }

void rank_and_cut(std::vector<ScorePair>& pairs, std::size_t bound) {
  // Sorting must come before the cut: scores 0.2, 0.5, 0.3 with a bound of 2 leave 0.5 and 0.3.
  std::stable_sort(pairs.begin(), pairs.end(), [](const ScorePair& a, const ScorePair& b) { return a.score > b.score; });
  if (pairs.size() > bound) pairs.resize(bound);
}

std::array<double, semantic::kDimensions> query_vector(std::string_view query) {
  const semantic::Vector q = semantic::embed_text_local_builtin(query);
  std::array<double, semantic::kDimensions> out{};
  for (std::size_t i = 0; i < semantic::kDimensions; ++i) out[i] = static_cast<double>(q[i]);
  return out;
}

std::vector<ScorePair> run_semantic_vector_scan(Connection& conn, std::string_view case_id, std::string_view query,
                                                const std::optional<std::string>& doc_filter,
                                                const std::optional<std::string>& section_filter,
                                                std::size_t bound) {
  std::vector<ScorePair> out;
  if (!vector_table_exists(conn)) return out;
  const auto q = query_vector(query);
  const bool by_doc = filters(doc_filter), by_section = filters(section_filter);
  auto st = conn.prepare(vector_scan_sql(by_doc, by_section, false));
  if (!st) return out;
  st->bind(1, case_id);
  st->bind(2, semantic::kLocalModelId);
  // Parameters 1 and 2 are taken, so a section filter without a document filter gets 3, and with
  // one it gets 4.
  int next = 3;
  if (by_doc) st->bind(next++, *doc_filter);
  if (by_section) st->bind(next++, *section_filter);
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    if (st->column_type(0) != SQLITE_TEXT || st->column_type(1) != SQLITE_BLOB) continue;
    const auto blob = st->get<std::vector<std::uint8_t>>(1);
    // The loop below reads every component without a length check of its own, so a blob of another
    // size has to be skipped here.
    if (blob.size() != semantic::kVectorBytes) continue;
    double score = 0.0;
    for (std::size_t k = 0; k < semantic::kDimensions; ++k)
      score += q[k] * static_cast<double>(semantic::blob_component(blob.data(), k));
    // The unrounded sum is tested, so 0.15996 is dropped although it would round to 0.16. A NaN
    // sum fails the comparison and is dropped too.
    if (score >= kSemanticMinScore) out.push_back({st->get<std::string>(0), round_score(score)});
  }
  rank_and_cut(out, bound);
  return out;
}

}  // namespace db
