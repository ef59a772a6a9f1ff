// The semantic scan: every stored vector of the built-in local model for a
// case, scored against the query embedded with the same local embedder.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "semantic/embedder.h"

namespace db {

// Scores below this are not kept.
inline constexpr double kSemanticMinScore = 0.16;
// The scan bound that keeps every pair.
inline constexpr std::size_t kUnboundedScan = std::numeric_limits<std::size_t>::max();

struct ScorePair {
  std::string block_id;
  double score = 0;
};

// The pairs of the case's "local-legal-tfidf-256" vectors (joined to their
// blocks, filtered by document and section when those are given and not
// empty) whose dot product with the embedded query is at least 0.16, the
// score rounded to 4 decimals, best first (equal scores in the order the
// database returned the rows), at most `bound` of them. Never fails: no
// vector table, a statement that cannot run, unreadable rows and blobs that
// are not 1024 bytes give fewer or no pairs; a failing step ends the scan
// with the pairs scored so far.
std::vector<ScorePair> run_semantic_vector_scan(Connection& conn, std::string_view case_id, std::string_view query,
                                                const std::optional<std::string>& doc_filter,
                                                const std::optional<std::string>& section_filter,
                                                std::size_t bound);

// Pieces shared with the in-memory scan (vector_cache.h).

// Whether `block_vectors` exists; false when the check fails.
bool vector_table_exists(Connection& conn);
// The statement reading a case's vectors of one model: block_vectors drives
// the join (CROSS JOIN), so rows come in the order of its (case, model)
// index, with or without the filters. `with_filter_columns` also selects
// b.doc_id and b.section_key.
std::string vector_scan_sql(bool doc_filter, bool section_filter, bool with_filter_columns);
// True for a filter that filters: present and not empty.
bool filters(const std::optional<std::string>& filter);
// Rounds to 4 decimals, halves away from zero.
double round_score(double score);
// Sorts by score, highest first, keeping the order of equal scores, and
// cuts to `bound`.
void rank_and_cut(std::vector<ScorePair>& pairs, std::size_t bound);
// The query vector as doubles.
std::array<double, semantic::kDimensions> query_vector(std::string_view query);

}  // namespace db
