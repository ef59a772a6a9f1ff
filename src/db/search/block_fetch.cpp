/*
 * Loads blocks by identifier in chunks and turns each row into a semantic hit with its snippet.
 * All chunks write into one map, which is returned only if every one succeeds; the first error
 * ends the work.
 */
#include "db/search/block_fetch.h"

#include <algorithm>

#include "db/row.h"
#include "db/search/snippet.h"

namespace db {

namespace {

Result<SearchHit> read_fetched_row(const Statement& st, const std::vector<std::string>& terms) {
  SearchHit h;
  std::string text, err;
  const bool ok = read_hit_fields(st, h, err) && row::take(row::text(st, "content_text"), text, err) &&
                  row::take(read_bbox_lenient_corners(st), h.bbox, err);
  if (!ok) return std::unexpected(err);
  h.match_source = kMatchSemantic;
  h.snippet = make_snippet(text, terms, kSnippetChars);
  return h;
}

Status fetch_chunk(Connection& conn, const std::string* ids, std::size_t n, const std::vector<std::string>& terms,
                   HitMap& out) {
  std::string sql = std::string("SELECT ") + kHitColumns + " FROM blocks b " + kHitJoins + " WHERE b.id IN (";
  // Writes one placeholder per identifier, so n = 3 gives "?,?,?". The caller keeps n at 1 or
  // more.
  for (std::size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
  sql += ")";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < n; ++i) st->bind(static_cast<int>(i + 1), ids[i]);
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
    auto hit = read_fetched_row(*st, terms);
    if (!hit) return std::unexpected(hit.error());
    // The key is copied out first because the hit that holds it is moved into the map in the same
    // call.
    std::string id = hit->block_id;
    out.insert_or_assign(std::move(id), std::move(*hit));
  }
}

}  // namespace

Result<HitMap> fetch_blocks_by_ids(Connection& conn, const std::vector<std::string>& ids,
                                   const std::vector<std::string>& terms, std::size_t chunk_ids) {
  HitMap out;
  // A chunk size of 0 would keep the loop below from advancing. Five identifiers with a size of 2
  // are fetched as 2, 2 and 1.
  const std::size_t chunk = std::max<std::size_t>(chunk_ids, 1);
  for (std::size_t at = 0; at < ids.size(); at += chunk) {
    auto done = fetch_chunk(conn, ids.data() + at, std::min(chunk, ids.size() - at), terms, out);
    if (!done) return std::unexpected(done.error());
  }
  return out;
}

}  // namespace db
