// The lexical side of evidence search: the full-text and pattern query of
// a case's blocks, with a bounded path for ranked queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/search/hits.h"
#include "db/sqlite.h"

namespace db {

struct LexicalQuery {
  std::vector<std::string> terms;  // all terms, for the snippets
  std::vector<std::string> long_terms;
  std::vector<std::string> short_terms;
  std::string case_id;
  std::optional<std::string> doc_filter;      // used when not empty
  std::optional<std::string> section_filter;  // used when not empty
  std::optional<std::int64_t> limit;          // the LIMIT parameter, when the limit counts
};

// "fts5_trigram", "fts5_trigram+like" or "exact_substring_short_cjk".
std::string lexical_label(const LexicalQuery& q);

// The statement of the query: the hit columns and the score, FROM, WHERE,
// ORDER BY and LIMIT, each on a line of its own. Equal ranks are further
// ordered by document title, page, block index and finally the block's
// row identifier, so that the order is fully defined.
std::string lexical_sql(const LexicalQuery& q);

// The rows of lexical_sql as lexical hits, in statement order. Failure: the
// database error of the statement, a step or a row that cannot be read.
Result<std::vector<SearchHit>> run_lexical_statement(Connection& conn, const LexicalQuery& q);

// Rows examined at most by the bounded path before the plain statement runs.
inline constexpr std::size_t kRankedBatchBudget = 8192;

// The same hits as run_lexical_statement. A ranked query with a limit whose
// full-text matches are more than a first batch takes the best-ranked
// matches alone (the whole index's ranking, cheap), then joins and filters
// only those, growing the batch while fewer than the limit survive or the
// last survivor ties the batch's boundary rank; past `budget` rows, or with
// few matches, it runs the plain statement. All of it reads one snapshot.
Result<std::vector<SearchHit>> run_lexical_query(Connection& conn, const LexicalQuery& q,
                                                 std::size_t budget = kRankedBatchBudget);

}  // namespace db
