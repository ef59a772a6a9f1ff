// How far a case's blocks are indexed for the semantic search.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/sqlite.h"
#include "util/json.h"

namespace db {

struct EmbeddingStatus {
  std::string case_id;
  std::optional<std::string> active_model;
  std::int64_t dimensions = 0;
  std::int64_t indexed_blocks = 0;
  std::int64_t total_blocks = 0;
};

util::OrderedJson to_json(const EmbeddingStatus& s);

// The SQL condition of a block that has text to index (NULL counts as
// empty; TRIM removes spaces only). The engine's `embed` embeds exactly
// these blocks.
inline constexpr const char* kIndexableBlock = "LENGTH(TRIM(COALESCE(content_text, ''))) > 0";

// The case's indexable blocks, the vault's active model (the newest active
// row of embedding_meta, else the model of the case's first vector) and the
// case's vectors of that model. Fails only when the connection cannot be
// opened or the blocks cannot be counted (the message unchanged); a missing
// vector or model table, an unreadable row or a failing vector count give
// no model or 0.
Result<EmbeddingStatus> get_embedding_status(const std::filesystem::path& db_path, const std::string& case_id);

}  // namespace db
