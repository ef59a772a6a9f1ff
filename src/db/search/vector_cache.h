// The semantic scan served from memory.
//
// Reading a large case's vectors through SQLite costs about a second per
// search, so the vectors of recently searched cases are kept in memory
// between calls (column by column, 1 KiB per vector) and scored in
// parallel. The answer is the list run_semantic_vector_scan would give:
// the same rows in the same database order, the same double-precision sums
// in index order (components where the query is zero add nothing but a
// zero, except in vectors holding a NaN or an infinity, which are summed in
// full), the same rounding, sort and cut.
//
// A cached case is used only while nothing has been committed to the vault
// since it was read: the cache keeps its own read-only use of a connection
// and compares `PRAGMA data_version` (which changes with every commit of
// any other connection, in any process) and the file's identity before each
// use; any change drops every case of that vault. No vault table or trigger
// is added or changed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/search/vector_scan.h"

namespace db {

// Vectors kept in memory at most, over all cases and vaults (about 1 KiB
// each). A case with more is scanned from the database every time.
inline constexpr std::size_t kVectorCacheRows = 1'200'000;

// The scan of run_semantic_vector_scan for the vault at `db_path`, served
// from memory (the case's vectors are read first when they are not held or
// no longer current). Nothing when the cache cannot serve: the vault file
// is missing, cannot be opened or read, or the case is too large; the
// caller then scans through its own connection.
std::optional<std::vector<ScorePair>> cached_semantic_vector_scan(const std::filesystem::path& db_path,
                                                                  std::string_view case_id, std::string_view query,
                                                                  const std::optional<std::string>& doc_filter,
                                                                  const std::optional<std::string>& section_filter,
                                                                  std::size_t bound);

// Drops every cached vector and closes the cache's connections.
void clear_vector_cache();

}  // namespace db
