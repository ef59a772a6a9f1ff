// Evidence search of one case: full text and pattern matching fused with
// the semantic scan of the case's stored block vectors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/search/hits.h"
#include "db/sqlite.h"

namespace db {

// Searches the case's blocks. `mode` (absent = "hybrid"; trimmed and
// lower-cased) picks "semantic", "hybrid" or, for any other text, the
// lexical way; `limit` counts when above 0. A query without terms answers
// "fts5_trigram" with no hits before the database is opened. Reads only;
// opens and closes its own connection. Failure: the message of open_conn,
// the database error of the lexical statement or of the block fetch.
Result<SearchResponse> search_evidence(const std::filesystem::path& db_path, const std::string& case_id,
                                       const std::string& query, const std::optional<std::string>& mode,
                                       const std::optional<std::string>& doc_filter,
                                       const std::optional<std::string>& section_filter,
                                       std::optional<std::int64_t> limit);

}  // namespace db
