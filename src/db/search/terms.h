// The terms of an evidence-search query: splitting at white space with
// quoted phrases, the long/short split, and the full-text match text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace db {

// Splits the query into terms: outside a phrase, Unicode white space ends a
// term and a double quote or an apostrophe opens a phrase that only the same
// character closes (everything else, white space too, belongs to it). Each
// term is trimmed; empty ones are dropped; an unclosed phrase still ends in
// a term. The terms keep their order.
std::vector<std::string> parse_query_terms(std::string_view query);

// Terms of 3 or more characters (Unicode scalar values), matched by the
// full-text index, and the shorter ones, matched by pattern; both in order.
std::vector<std::string> long_terms(const std::vector<std::string>& terms);
std::vector<std::string> short_terms(const std::vector<std::string>& terms);

// A term as a full-text string: in double quotes, inner double quotes doubled.
std::string fts_phrase(std::string_view term);
// The phrases of the long terms joined by " AND ": the one MATCH parameter.
std::string fts_match_query(const std::vector<std::string>& long_terms);

}  // namespace db
