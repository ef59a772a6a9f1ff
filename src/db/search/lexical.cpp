#include "db/search/lexical.h"

#include <algorithm>

#include "db/documents.h"
#include "db/search/terms.h"

namespace db {

namespace {

constexpr std::size_t kFirstBatch = 256;
constexpr std::size_t kBatchGrowth = 8;

// " AND "-joined conditions after the MATCH one, in parameter order.
std::string filter_conditions(const LexicalQuery& q) {
  std::string out = "b.case_id = ?";
  if (q.doc_filter && !q.doc_filter->empty()) out += " AND b.doc_id = ?";
  if (q.section_filter && !q.section_filter->empty()) out += " AND b.section_key = ?";
  for (std::size_t i = 0; i < q.short_terms.size(); ++i) out += " AND b.content_text LIKE ? ESCAPE '\\'";
  return out;
}

// Binds the filter parameters from `index` on; returns the next index.
int bind_filters(Statement& st, int index, const LexicalQuery& q) {
  st.bind(index++, q.case_id);
  if (q.doc_filter && !q.doc_filter->empty()) st.bind(index++, *q.doc_filter);
  if (q.section_filter && !q.section_filter->empty()) st.bind(index++, *q.section_filter);
  for (const auto& t : q.short_terms) {
    std::string pattern = "%";
    pattern += escape_like(t);
    pattern += '%';
    st.bind(index++, pattern);
  }
  return index;
}

constexpr const char* kOrderTail = "d.doc_title ASC, p.seq_page_num ASC, b.block_index ASC, b.rowid ASC";

// The statement's rows as lexical hits, in order; `each` sees the statement
// at every row read.
template <class Each>
Result<std::vector<SearchHit>> read_rows(Statement& st, const std::vector<std::string>& terms, Each each) {
  std::vector<SearchHit> out;
  while (true) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto hit = read_text_row(st, terms);
    if (!hit) return std::unexpected(hit.error());
    out.push_back(std::move(*hit));
    each(st);
  }
}

// The number of full-text rows of the whole index that match, counted up to `n`.
Result<std::size_t> count_matches(Connection& conn, const std::string& match, std::size_t n) {
  auto counted = conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM (SELECT 1 FROM blocks_fts WHERE blocks_fts MATCH ?1 LIMIT ?2)", match,
      static_cast<std::int64_t>(n));
  if (!counted) return std::unexpected(counted.error());
  return static_cast<std::size_t>(counted->value_or(0));
}

// The hits when the best `n` full-text rows of the whole index decide them:
// those rows are all the index holds, or the limit survives the filters
// with the last survivor ranked strictly better than the batch's boundary
// (rows beyond the batch rank no better than it). Nothing when a larger
// batch is needed. One statement ranks the batch, joins and filters it, and
// tells the batch's size and boundary on every row.
Result<std::optional<std::vector<SearchHit>>> try_batch(Connection& conn, const LexicalQuery& q,
                                                         const std::string& match, std::size_t n) {
  const std::string sql =
      std::string("WITH ranked(rid, score) AS MATERIALIZED (SELECT rowid, bm25(blocks_fts) FROM blocks_fts ") +
      "WHERE blocks_fts MATCH ? ORDER BY 2 LIMIT ?)\nSELECT " + kHitColumns +
      ", ROUND(ranked.score, 4) AS bm25_score, ranked.score AS fts_rank, (SELECT COUNT(*) FROM ranked) AS batch_rows, "
      "(SELECT MAX(score) FROM ranked) AS batch_edge\nFROM ranked JOIN blocks b ON b.rowid = ranked.rid " +
      kHitJoins + "\nWHERE " + filter_conditions(q) + "\nORDER BY ranked.score ASC, " + kOrderTail + "\nLIMIT ?";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  st->bind(1, match);
  st->bind(2, static_cast<std::int64_t>(n));
  st->bind(bind_filters(*st, 3, q), *q.limit);
  double last_rank = 0, edge = 0;
  std::int64_t batch_rows = 0;
  auto hits = read_rows(*st, q.terms, [&](Statement& row) {
    last_rank = row.get<double>("fts_rank");
    batch_rows = row.get<std::int64_t>("batch_rows");
    edge = row.get<double>("batch_edge");
  });
  if (!hits) return std::unexpected(hits.error());
  if (hits->empty()) {
    // No survivor: the batch decides only when it held the whole index.
    auto counted = count_matches(conn, match, n);
    if (!counted) return std::unexpected(counted.error());
    batch_rows = static_cast<std::int64_t>(*counted);
  }
  const bool whole_index = static_cast<std::uint64_t>(batch_rows) < n;
  const bool decided =
      whole_index || (hits->size() >= static_cast<std::size_t>(*q.limit) && last_rank < edge);
  if (!decided) return std::optional<std::vector<SearchHit>>();
  return std::optional<std::vector<SearchHit>>(std::move(*hits));
}

}  // namespace

std::string lexical_label(const LexicalQuery& q) {
  if (q.long_terms.empty()) return "exact_substring_short_cjk";
  return q.short_terms.empty() ? "fts5_trigram" : "fts5_trigram+like";
}

std::string lexical_sql(const LexicalQuery& q) {
  const bool ranked = !q.long_terms.empty();
  std::string sql = std::string("SELECT ") + kHitColumns + ", " +
                    (ranked ? "ROUND(bm25(blocks_fts), 4) AS bm25_score" : "NULL AS bm25_score") + "\n";
  sql += ranked ? std::string("FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid ") + kHitJoins
                : std::string("FROM blocks b ") + kHitJoins;
  sql += "\nWHERE " + std::string(ranked ? "blocks_fts MATCH ? AND " : "") + filter_conditions(q) + "\n";
  sql += std::string("ORDER BY ") + (ranked ? "bm25(blocks_fts) ASC, " : "") + kOrderTail;
  if (q.limit) sql += "\nLIMIT ?";
  return sql;
}

Result<std::vector<SearchHit>> run_lexical_statement(Connection& conn, const LexicalQuery& q) {
  auto st = conn.prepare(lexical_sql(q));
  if (!st) return std::unexpected(st.error());
  int index = 1;
  if (!q.long_terms.empty()) st->bind(index++, fts_match_query(q.long_terms));
  index = bind_filters(*st, index, q);
  if (q.limit) st->bind(index, *q.limit);
  return read_rows(*st, q.terms, [](Statement&) {});
}

Result<std::vector<SearchHit>> run_lexical_query(Connection& conn, const LexicalQuery& q, std::size_t budget) {
  if (q.long_terms.empty() || !q.limit || *q.limit <= 0 || static_cast<std::uint64_t>(*q.limit) > budget)
    return run_lexical_statement(conn, q);
  std::size_t n = std::max(kFirstBatch, static_cast<std::size_t>(*q.limit) * kBatchGrowth);
  if (n > budget) return run_lexical_statement(conn, q);
  auto snapshot = Transaction::deferred(conn);
  if (!snapshot) return std::unexpected(snapshot.error());
  const std::string match = fts_match_query(q.long_terms);
  // Matches that all fit in the first batch are joined at once by the plain
  // statement, the cheapest way for a rare term.
  auto matches = count_matches(conn, match, n);
  if (!matches) return std::unexpected(matches.error());
  if (*matches < n) return run_lexical_statement(conn, q);
  for (; n <= budget; n *= kBatchGrowth) {
    auto hits = try_batch(conn, q, match, n);
    if (!hits) return std::unexpected(hits.error());
    if (*hits) return std::move(**hits);
  }
  return run_lexical_statement(conn, q);
}

}  // namespace db
