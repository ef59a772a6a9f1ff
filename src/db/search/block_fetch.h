// Loading the hits of blocks that only the semantic scan found.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/search/hits.h"
#include "db/sqlite.h"

namespace db {

// Identifiers bound per statement. One parameter per identifier: an
// unbounded semantic search may pass every block of a case, more than the
// library allows in one statement, so the list is fetched in chunks.
inline constexpr std::size_t kFetchChunkIds = 4096;

using HitMap = std::unordered_map<std::string, SearchHit>;

// The hits of the given blocks by identifier ("semantic", both scores
// absent, snippets made with `terms`); identifiers of no block are left out.
// An empty list runs no statement. Failure: the database error of a
// statement, a step or a column that cannot be read (a NULL id, type or
// text, a page number that is not an integer); no partial map. Box corners
// after bbox_x1 that cannot be read count as 0.
Result<HitMap> fetch_blocks_by_ids(Connection& conn, const std::vector<std::string>& ids,
                                   const std::vector<std::string>& terms, std::size_t chunk_ids = kFetchChunkIds);

}  // namespace db
