// Search hits and the search answer as the front end receives them, and
// the reader that turns one row of the search's text query into a hit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/bbox.h"
#include "db/sqlite.h"
#include "util/json.h"

namespace db {

inline constexpr const char* kMatchLexical = "lexical";
inline constexpr const char* kMatchSemantic = "semantic";
inline constexpr const char* kMatchBoth = "both";

struct SearchHit {
  std::string block_id;
  std::optional<std::string> doc_id;
  std::optional<std::string> doc_title;
  std::optional<std::string> doc_type;
  std::optional<std::int64_t> seq_page_num;
  std::optional<std::string> printed_page_label;
  std::optional<std::string> overprint_num;
  std::optional<std::string> image_rel_path;
  std::optional<std::string> section_key;
  std::string block_type;
  std::optional<double> bm25_score;
  std::optional<double> semantic_score;
  std::string match_source;
  std::optional<BBox> bbox;
  std::string snippet;
};

struct SearchResponse {
  std::string case_id;
  std::string query;
  std::string effective_mode;
  std::uint64_t total_hits = 0;
  std::vector<SearchHit> hits;
};

// Every key in record order, absent values as null.
util::OrderedJson to_json(const SearchHit& hit);
util::OrderedJson to_json(const SearchResponse& response);

// The columns every hit statement selects, in this order (after SELECT).
extern const char* const kHitColumns;
// The joins of a hit statement after `blocks b`.
extern const char* const kHitJoins;

// Reads block_id, doc_id, doc_title, doc_type, seq_page_num,
// printed_page_label, overprint_num, image_rel_path, section_key and
// block_type of a hit row into `h`; false with the first error in `err`.
bool read_hit_fields(const Statement& st, SearchHit& h, std::string& err);

// One row of the text query (columns kHitColumns plus `bm25_score`) as a
// lexical hit, its snippet made with `terms`. Failure: the database error
// of the first column that cannot be read (a NULL id, type or text; a box
// corner that is not a number).
Result<SearchHit> read_text_row(const Statement& st, const std::vector<std::string>& terms);

}  // namespace db
