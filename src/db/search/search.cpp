/*
 * Answers an evidence query by text, by stored vectors, or by both with the two rankings fused.
 * search_evidence splits the query into terms, drops a limit that is not above 0 and opens one
 * connection, then hands a LexicalQuery to the chosen way, which returns the hits with a label of
 * what ran. The vector side yields pairs of block id and score, so blocks known from it alone are
 * fetched afterwards to become hits. The casts of the limit to unsigned types rely on it being
 * absent or positive.
 */
#include "db/search/search.h"

#include <algorithm>
#include <future>
#include <limits>
#include <unordered_map>

#include "db/search/block_fetch.h"
#include "db/search/lexical.h"
#include "db/search/terms.h"
#include "db/search/vector_cache.h"
#include "db/vault.h"
#include "util/case_fold.h"
#include "util/text.h"

namespace db {

namespace {

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kHybridScanCap = 200;
constexpr std::size_t kHybridScanUnlimited = 60;

enum class Way { Lexical, Hybrid, Semantic };

// An absent mode means hybrid, but an empty or blank one trims to "" and falls through to Lexical,
// as an unknown word does.
Way way_of(const std::optional<std::string>& mode) {
  const std::string m = util::unicode_lower(util::trim(mode.value_or("hybrid")));
  if (m == "semantic") return Way::Semantic;
  if (m == "hybrid") return Way::Hybrid;
  return Way::Lexical;
}

// An empty vector from the cache is an answer and is returned as such; only an absent one, when
// the cache cannot serve, leads to the scan through `conn`.
std::vector<ScorePair> scan(Connection& conn, const std::filesystem::path& db_path, const LexicalQuery& q,
                            const std::string& query, std::size_t bound) {
  auto cached = cached_semantic_vector_scan(db_path, q.case_id, query, q.doc_filter, q.section_filter, bound);
  if (cached) return std::move(*cached);
  return run_semantic_vector_scan(conn, q.case_id, query, q.doc_filter, q.section_filter, bound);
}

void cut(std::vector<SearchHit>& hits, std::int64_t cutoff) {
  if (hits.size() > static_cast<std::uint64_t>(cutoff)) hits.resize(static_cast<std::size_t>(cutoff));
}

// Reciprocal-rank fusion of the lexical rows and the scan, the lexical side
// weighted 1.25; only blocks the lexical side did not return are fetched.
Result<std::vector<SearchHit>> fuse(Connection& conn, const LexicalQuery& q, std::vector<SearchHit> lexical,
                                    const std::vector<ScorePair>& pairs, std::int64_t cutoff) {
  struct Entry {
    std::string id;
    double fused;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> lexical_at, entry_at;
  std::unordered_map<std::string, double> scan_score;
  for (std::size_t r = 0; r < lexical.size(); ++r) {
    lexical_at.emplace(lexical[r].block_id, r);
    entry_at.emplace(lexical[r].block_id, entries.size());
    // Ranks count from 1. A block first in the text rows and third in the scan gets 1.25/61 +
    // 1/63, about 0.0364, against 0.0205 for a first text row alone. A text-only row still beats a
    // scan-only first block (1/61) down to rank 16, where 1.25/76 is about 0.01645 against
    // 0.01639.
    entries.push_back({lexical[r].block_id, 1.25 / static_cast<double>(60 + r + 1)});
  }
  std::vector<std::string> missing;
  for (std::size_t s = 0; s < pairs.size(); ++s) {
    const double add = 1.0 / static_cast<double>(60 + s + 1);
    scan_score.emplace(pairs[s].block_id, pairs[s].score);
    if (auto it = entry_at.find(pairs[s].block_id); it != entry_at.end()) {
      entries[it->second].fused += add;
      continue;
    }
    entry_at.emplace(pairs[s].block_id, entries.size());
    entries.push_back({pairs[s].block_id, add});
    if (!lexical_at.contains(pairs[s].block_id)) missing.push_back(pairs[s].block_id);
  }
  auto fetched = fetch_blocks_by_ids(conn, missing, q.terms);
  if (!fetched) return std::unexpected(fetched.error());
  // Stable, so equal sums keep the order of insertion: text rows before blocks that came from the
  // scan alone.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.fused > b.fused; });
  if (entries.size() > static_cast<std::uint64_t>(cutoff)) entries.resize(static_cast<std::size_t>(cutoff));
  std::vector<SearchHit> out;
  // An id the fetch did not return is skipped after the cut, so the answer may then hold fewer
  // than `cutoff` hits.
  for (const auto& e : entries) {
    const auto score = scan_score.find(e.id);
    if (auto l = lexical_at.find(e.id); l != lexical_at.end()) {
      SearchHit hit = std::move(lexical[l->second]);
      if (score != scan_score.end()) hit.semantic_score = score->second, hit.match_source = kMatchBoth;
      out.push_back(std::move(hit));
    } else if (auto f = fetched->find(e.id); f != fetched->end()) {
      SearchHit hit = std::move(f->second);
      // An entry that is not among the lexical rows came from `pairs`, so `score` points at a real
      // element here.
      hit.semantic_score = score->second;
      out.push_back(std::move(hit));
    }
  }
  return out;
}

Result<std::pair<std::vector<SearchHit>, std::string>> run_hybrid(Connection& conn, const std::filesystem::path& db_path,
                                                                  LexicalQuery q, const std::string& query,
                                                                  std::optional<std::int64_t> limit) {
  const std::int64_t cutoff = limit.value_or(kNoLimit);
  // Both sides are asked for more than the limit, so that a block ranked past it in both can still
  // rise through the fused sum. A limit of 20 asks for 40 rows and 40 pairs, 150 for 300 rows and
  // 200 pairs. From 2^62 on, doubling would overflow the signed type, hence kNoLimit.
  if (limit) q.limit = *limit >= (std::int64_t{1} << 62) ? kNoLimit : *limit * 2;
  const std::size_t bound =
      limit ? std::min<std::uint64_t>(static_cast<std::uint64_t>(*limit) * 2, kHybridScanCap) : kHybridScanUnlimited;
  // The scan from memory runs beside the lexical query (it has its own
  // connection); a scan through this connection, when memory cannot serve,
  // runs after it.
  auto from_memory = std::async(std::launch::async, [&] {
    // Runs on another thread with `q` and `query` by reference, so neither may change until get()
    // below.
    return cached_semantic_vector_scan(db_path, q.case_id, query, q.doc_filter, q.section_filter, bound);
  });
  auto lexical = run_lexical_query(conn, q);
  auto cached = from_memory.get();
  if (!lexical) return std::unexpected(lexical.error());
  const auto pairs =
      cached ? std::move(*cached)
             : run_semantic_vector_scan(conn, q.case_id, query, q.doc_filter, q.section_filter, bound);
  if (pairs.empty()) {
    // The text rows were asked for up to twice the limit, so they must be cut here when nothing is
    // fused.
    cut(*lexical, cutoff);
    return std::pair{std::move(*lexical), lexical_label(q)};
  }
  auto fused = fuse(conn, q, std::move(*lexical), pairs, cutoff);
  if (!fused) return std::unexpected(fused.error());
  return std::pair{std::move(*fused), std::string("hybrid_rrf")};
}

Result<std::pair<std::vector<SearchHit>, std::string>> run_semantic(Connection& conn, const std::filesystem::path& db_path,
                                                                    const LexicalQuery& q, const std::string& query,
                                                                    std::optional<std::int64_t> limit) {
  const std::size_t bound = limit ? static_cast<std::size_t>(*limit) : kUnboundedScan;
  const auto pairs = scan(conn, db_path, q, query, bound);
  std::vector<std::string> ids;
  for (const auto& p : pairs) ids.push_back(p.block_id);
  auto fetched = fetch_blocks_by_ids(conn, ids, q.terms);
  if (!fetched) return std::unexpected(fetched.error());
  std::vector<SearchHit> hits;
  // Walks the pairs, not the fetched map, to keep the scan's ranking; ids without a fetched block
  // are left out.
  for (const auto& p : pairs) {
    auto f = fetched->find(p.block_id);
    if (f == fetched->end()) continue;
    SearchHit hit = f->second;
    hit.semantic_score = p.score;
    hits.push_back(std::move(hit));
  }
  // Must be set before `hits` is moved. An empty scan and a scan none of whose blocks were fetched
  // get the same label.
  std::string mode = hits.empty() ? "semantic_unindexed" : "semantic_vector";
  return std::pair{std::move(hits), std::move(mode)};
}

}  // namespace

Result<SearchResponse> search_evidence(const std::filesystem::path& db_path, const std::string& case_id,
                                       const std::string& query, const std::optional<std::string>& mode,
                                       const std::optional<std::string>& doc_filter,
                                       const std::optional<std::string>& section_filter,
                                       std::optional<std::int64_t> limit) {
  SearchResponse resp{case_id, query, "fts5_trigram", 0, {}};
  LexicalQuery q;
  q.terms = parse_query_terms(query);
  if (q.terms.empty()) return resp;
  q.long_terms = long_terms(q.terms);
  q.short_terms = short_terms(q.terms);
  q.case_id = case_id;
  q.doc_filter = doc_filter;
  q.section_filter = section_filter;
  const Way way = way_of(mode);
  if (limit && *limit <= 0) limit.reset();
  auto conn = open_conn(db_path);
  if (!conn) return std::unexpected(conn.error());
  Result<std::pair<std::vector<SearchHit>, std::string>> found;
  if (way == Way::Semantic) {
    found = run_semantic(*conn, db_path, q, query, limit);
  } else if (way == Way::Hybrid) {
    found = run_hybrid(*conn, db_path, q, query, limit);
  } else {
    q.limit = limit;
    auto hits = run_lexical_query(*conn, q);
    if (hits) found = std::pair{std::move(*hits), lexical_label(q)};
    else found = std::unexpected(hits.error());
  }
  if (!found) return std::unexpected(found.error());
  resp.hits = std::move(found->first);
  resp.effective_mode = std::move(found->second);
  // Counts the hits returned, after any cut by the limit, not all the matches in the case.
  resp.total_hits = resp.hits.size();
  return resp;
}

}  // namespace db
